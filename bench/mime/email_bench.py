# The python3 baseline of the MIME benchmark: parse each file named on the
# command line with the email package and write it back as bytes, as often as
# asked; prints "<file> <MB/s>" per file.
import email
import email.policy
import sys
import time

rounds = int(sys.argv[1])
for path in sys.argv[2:]:
    size = 0
    start = time.perf_counter()
    for _ in range(rounds):
        with open(path, 'rb') as f:
            msg = email.message_from_binary_file(f, policy=email.policy.compat32)
        size += len(msg.as_bytes())
    elapsed = time.perf_counter() - start
    print(path, size / elapsed / 1e6 if elapsed > 0 else 0.0)
