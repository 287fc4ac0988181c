#!/usr/bin/python3
"""An SMTP sink for end-to-end runs: it accepts mail on 127.0.0.1 and keeps,
per session, the HELO/EHLO, MAIL FROM and RCPT TO lines exactly as they came
and the bytes of each message, so a test can see what a relay sent.

Usage: kiv_smtp_sink.py FOLDER [--port N] [--refuse-rcpt] [--refuse-address A]
                        [--close-on-first-mail] [--drop-first-data]
                        [--slow-first STEP:SECONDS]
  FOLDER                 where the records go (it must exist):
                         session-<n>.txt   the session's command lines, as received
                         session-<n>-<k>.eml   its k-th message (written whole)
  --port N               the port to listen on (0, the default: one the system picks)
  --refuse-rcpt          every RCPT TO is answered 550
  --refuse-address A     a RCPT TO of address A is answered 550
  --close-on-first-mail  the first MAIL FROM of the sink's life is answered 421
                         and its connection closed
  --drop-first-data      the connection of the first mail of the sink's life
                         is dropped once its data came in, without a reply
                         (the message is not kept)
  --slow-first STEP:S    the first mail of the sink's life gets its reply to
                         STEP ("rcpt", or "end" for the end of its data)
                         S seconds late, and prints "held STEP" as it
                         begins to wait
Prints "port <n>" once it listens; ends on SIGTERM or SIGINT.
Runs with the system's python3, which has aiosmtpd (package python3-aiosmtpd).
"""

import argparse
import asyncio
import itertools
import os
import signal
import sys

from aiosmtpd.smtp import SMTP

# Commands whose lines the sink keeps.
KEPT_COMMANDS = (b"HELO", b"EHLO", b"MAIL", b"RCPT")


class Recorder:
    """The files of the sink's sessions and what it is told to refuse."""

    def __init__(self, folder, refuse_rcpt, refused_address, close_on_first_mail, drop_first_data, slow_first):
        self.folder = folder
        self.refuse_rcpt = refuse_rcpt
        self.refused_address = refused_address
        self.close_pending = close_on_first_mail
        self.drop_pending = drop_first_data
        # The step of the first mail still to be slowed, and by how long.
        self.slow_step, self.slow_seconds = slow_first
        self.sessions = itertools.count(1)

    async def slow(self, step):
        if self.slow_step == step:
            self.slow_step = None
            print("held %s" % step, flush=True)
            await asyncio.sleep(self.slow_seconds)

    def path(self, name):
        return os.path.join(self.folder, name)

    def append_line(self, session, line):
        with open(self.path("session-%d.txt" % session), "ab") as record:
            record.write(line)

    def write_message(self, session, number, content):
        final = self.path("session-%d-%d.eml" % (session, number))
        partial = final + ".part"
        with open(partial, "wb") as message:
            message.write(content)
        os.rename(partial, final)


class RecordingSmtp(SMTP):
    """aiosmtpd's session with each command line noted as it is read."""

    def __init__(self, recorder):
        self.recorder = recorder
        self.number = next(recorder.sessions)
        self.messages = 0
        super().__init__(Handler(recorder), hostname="sink.localhost")

    def connection_made(self, transport):
        super().connection_made(transport)
        read_line = self._reader.readuntil

        async def noting_read(separator=b"\n"):
            line = await read_line(separator)
            # Command lines only: the data phase reads up to CR LF.
            if separator == b"\n" and line[:4].upper() in KEPT_COMMANDS:
                self.recorder.append_line(self.number, line)
            return line

        self._reader.readuntil = noting_read


class Handler:
    def __init__(self, recorder):
        self.recorder = recorder

    async def handle_MAIL(self, server, session, envelope, address, options):
        if self.recorder.close_pending:
            self.recorder.close_pending = False
            # The reply goes out before the connection closes.
            asyncio.get_running_loop().call_soon(server.transport.close)
            return "421 sink closing the connection"
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        await self.recorder.slow("rcpt")
        if self.recorder.refuse_rcpt or address == self.recorder.refused_address:
            return "550 recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        await self.recorder.slow("end")
        if self.recorder.drop_pending:
            self.recorder.drop_pending = False
            # Nothing more goes out: the client is left without its reply.
            server.transport.abort()
            return "451 never sent"
        server.messages += 1
        self.recorder.write_message(server.number, server.messages, envelope.original_content)
        return "250 OK"


async def serve(arguments):
    slow_first = (None, 0.0)
    if arguments.slow_first:
        step, seconds = arguments.slow_first.split(":")
        slow_first = (step, float(seconds))
    recorder = Recorder(arguments.folder, arguments.refuse_rcpt, arguments.refuse_address,
                        arguments.close_on_first_mail, arguments.drop_first_data, slow_first)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: RecordingSmtp(recorder), "127.0.0.1", arguments.port)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stop.set)
    await stop.wait()
    server.close()
    await server.wait_closed()


def main():
    parser = argparse.ArgumentParser(description="SMTP sink that records what it receives")
    parser.add_argument("folder")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--refuse-rcpt", action="store_true")
    parser.add_argument("--refuse-address")
    parser.add_argument("--close-on-first-mail", action="store_true")
    parser.add_argument("--drop-first-data", action="store_true")
    parser.add_argument("--slow-first")
    arguments = parser.parse_args()
    if not os.path.isdir(arguments.folder):
        print("kiv_smtp_sink: no folder %s" % arguments.folder, file=sys.stderr)
        return 2
    asyncio.run(serve(arguments))
    return 0


if __name__ == "__main__":
    sys.exit(main())
