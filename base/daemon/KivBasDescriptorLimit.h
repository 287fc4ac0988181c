// The descriptor limit of a daemon: raised at start from the soft limit the
// shell or service manager gave to the hard one, since a daemon's clients,
// mails and child pipes all take descriptors and the usual soft 1024 is small.
#pragma once

// Sets the soft RLIMIT_NOFILE to the hard one; 0 when it is there already.
// A failure (an errno code) leaves the limit as it was.
int KivBasRaiseDescriptorLimit();
