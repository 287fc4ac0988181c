#!/usr/bin/env python3
"""A scripted next mail server for the relay client's tests.

Usage: kiv_relay_peer.py FOLDER SCRIPT [PORT]

Listens on 127.0.0.1 (PORT, or a free one) and prints the port. Serves one
connection at a time; everything a connection sends is kept in
FOLDER/conn<N>.bin and each step is printed as "<N> <EVENT>" (CONNECT, HELO,
MAIL, RCPT, DATA, END for the end of the data, RSET, CLOSED).

SCRIPT is a JSON list, one object per connection (later connections get the
defaults). Keys: "greeting", "HELO", "MAIL", "RCPT", "RCPT<k>" (the k-th
recipient, from 1), "DATA", "END", "RSET": the reply, a string, or a list of
parts sent with a pause between them so that they arrive in separate reads;
a reply starting with "421" closes the connection after it is sent.
"BODY_CLOSE": close after that many bytes of data. "IDLE_CLOSE": once RSET
is answered, send this text (after a pause; it may be empty) and close, as a
server ends a connection that stays idle. "HOLD": a list of the
keys above whose reply waits until a line comes on the standard input (one
line releases one held reply). The peer ends when its standard input
closes, or after LIFETIME seconds.
"""
import json
import os
import socket
import sys
import threading
import time

LIFETIME = 120
# One per line of the standard input: each releases one held reply.
RELEASES = threading.Semaphore(0)
PART_PAUSE = 0.05
DEFAULTS = {
    "greeting": "220 peer ready\r\n",
    "HELO": "250 peer\r\n",
    "MAIL": "250 ok\r\n",
    "RCPT": "250 ok\r\n",
    "DATA": "354 go ahead\r\n",
    "END": "250 queued\r\n",
    "RSET": "250 ok\r\n",
}


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Session:
    def __init__(self, index, connection, folder, script):
        self.index = index
        self.connection = connection
        self.script = script
        self.transcript = open(os.path.join(folder, "conn%d.bin" % index), "wb")
        self.pending = b""
        self.recipients = 0

    def event(self, name):
        say("%d %s" % (self.index, name))

    def receive(self):
        data = self.connection.recv(65536)
        if data:
            self.transcript.write(data)
            self.transcript.flush()
        return data

    def reply(self, key, fallback):
        if key in self.script.get("HOLD", []) or fallback in self.script.get("HOLD", []):
            RELEASES.acquire()
        answer = self.script.get(key, self.script.get(fallback, DEFAULTS[fallback]))
        parts = answer if isinstance(answer, list) else [answer]
        for number, part in enumerate(parts):
            if number > 0:
                time.sleep(PART_PAUSE)
            self.connection.sendall(part.encode("latin-1"))
        return not "".join(parts).startswith("421")

    def line(self):
        while b"\n" not in self.pending:
            data = self.receive()
            if not data:
                return None
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def data(self):
        limit = self.script.get("BODY_CLOSE")
        body = self.pending
        self.pending = b""
        while True:
            if limit is not None and len(body) >= limit:
                return None
            end = body.find(b"\r\n.\r\n")
            if end >= 0:
                self.pending = body[end + 5:]
                return body[:end]
            data = self.receive()
            if not data:
                return None
            body += data

    def run(self):
        self.event("CONNECT")
        if not self.reply("greeting", "greeting"):
            return
        while True:
            line = self.line()
            if line is None:
                return
            verb = line.split(b" ", 1)[0].split(b":", 1)[0].strip().upper().decode("latin-1")
            if verb == "RCPT":
                self.recipients += 1
                self.event(verb)
                if not self.reply("RCPT%d" % self.recipients, "RCPT"):
                    return
            elif verb in ("HELO", "MAIL", "RSET"):
                self.event(verb)
                if not self.reply(verb, verb):
                    return
                if verb == "RSET" and "IDLE_CLOSE" in self.script:
                    time.sleep(PART_PAUSE)
                    self.connection.sendall(self.script["IDLE_CLOSE"].encode("latin-1"))
                    return
            elif verb == "DATA":
                self.event(verb)
                if not self.reply("DATA", "DATA"):
                    return
                if self.data() is None:
                    return
                self.event("END")
                if not self.reply("END", "END"):
                    return
            else:
                self.connection.sendall(b"500 unknown\r\n")

    def close(self):
        self.transcript.close()
        self.connection.close()
        self.event("CLOSED")


def main():
    folder, script_path = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    with open(script_path) as script_file:
        scripts = json.load(script_file)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    say(str(listener.getsockname()[1]))

    def watch_input():
        for _ in sys.stdin:
            RELEASES.release()
        os._exit(0)

    threading.Thread(target=watch_input, daemon=True).start()
    threading.Timer(LIFETIME, lambda: os._exit(1)).start()
    index = 0
    while True:
        connection, _ = listener.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        session = Session(index, connection, folder, scripts[index] if index < len(scripts) else {})
        try:
            session.run()
        except OSError:
            pass
        session.close()
        index += 1


if __name__ == "__main__":
    main()
