# A client mail server for the SMTP proxy's tests. Each argument after the
# port is one step "<bytes to send>:<bytes expected>:<1 when the server then
# closes>", both in hex. It sends, reads exactly as many bytes as it expects
# (to the end of the connection when a close is expected) and prints what it
# received per step in hex, with "|EOF" once the server closed.
import socket
import sys

WAIT_SECONDS = 60


def main():
    port = int(sys.argv[1])
    connection = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
    closed = False
    for step in sys.argv[2:]:
        send, expect, close = step.split(":")
        if send and not closed:
            try:
                connection.sendall(bytes.fromhex(send))
            except OSError:
                closed = True
        wanted = len(expect) // 2
        got = b""
        while not closed and (close == "1" or len(got) < wanted):
            try:
                chunk = connection.recv(65536)
            except socket.timeout:
                break
            except OSError:
                chunk = b""
            if not chunk:
                closed = True
                break
            got += chunk
        print(got.hex() + ("|EOF" if closed else ""))
        sys.stdout.flush()
    connection.close()


main()
