// The SMTP envelope's recipient lines as the daemon core changes them for a
// dropped or bounced mail: which addresses are excluded (and keep the mail),
// and the line that sends a mail to a bounce address instead.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"

using KivTcpdTextList = KivBasVector<KivBasStringBase<char>>;

// The address of one recipient line: after its first '<' (or from its start),
// up to its last '>' when that comes later (or to its end).
int KivTcpdRecipientAddress(const KivBasStringBase<char>& line, KivBasStringBase<char>& address);

// The whole address equals an excluded entry: its local part exactly, its
// domain (after the last '@') without regard to ASCII case. An empty address
// matches nothing, and neither does an empty entry.
bool KivTcpdIsExcludedAddress(const char* address, unsigned int length, const KivTcpdTextList& excluded);

// Removes every line whose address is not excluded. A failure to take an
// address stops the walk and is returned; the lines not yet looked at stay.
int KivTcpdKeepExcludedRecipients(KivTcpdTextList& recipients, const KivTcpdTextList& excluded);

// "RCPT TO: <" + address + ">\r\n" appended to recipients.
int KivTcpdAddBounceRecipient(KivTcpdTextList& recipients, const KivBasStringBase<char>& address,
                              KivBasStringBase<char>& line);
