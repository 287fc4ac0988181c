# A client mail server for the SMTP proxy's tests. Each argument after the
# port is one step "<bytes to send>:<bytes expected>:<1 when the server then
# closes>", both in hex. It sends, reads exactly as many bytes as it expects
# (to the end of the connection when a close is expected) and prints what it
# received per step in hex, with "|EOF" once the server closed. The whole
# talk has one deadline: a step whose bytes do not come by then is printed
# with "|TIMEOUT", and every later step with nothing, so a session that never
# answers fails the test once, not once per step.
import socket
import sys
import time

# Far beyond what the steps of one session take, even under sanitizers.
TALK_SECONDS = 20


def main():
    port = int(sys.argv[1])
    deadline = time.monotonic() + TALK_SECONDS
    connection = socket.create_connection(("127.0.0.1", port), timeout=TALK_SECONDS)
    closed = False
    timed_out = False
    for step in sys.argv[2:]:
        send, expect, close = step.split(":")
        if timed_out:
            print("|TIMEOUT")
            continue
        if send and not closed:
            try:
                connection.sendall(bytes.fromhex(send))
            except OSError:
                closed = True
        wanted = len(expect) // 2
        got = b""
        while not closed and (close == "1" or len(got) < wanted):
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            connection.settimeout(left)
            try:
                chunk = connection.recv(65536)
            except socket.timeout:
                timed_out = True
                break
            except OSError:
                chunk = b""
            if not chunk:
                closed = True
                break
            got += chunk
        print(got.hex() + ("|EOF" if closed else "|TIMEOUT" if timed_out else ""))
        sys.stdout.flush()
    connection.close()


main()
