"""An SMTP server for the tests, on 127.0.0.1 (or --host) at a free port (printed as "PORT <n>").

It keeps everything that went over the wire in the folder given: commands.log gets one line
per command ("<VERB> tls=<0|1> <argument>"), and every accepted message is written as
msg-<n>.eml (the DATA content as received) beside msg-<n>.json (envelope, login, TLS).
Modes: --user/--password require nothing but check AUTH; --cert/--key offer STARTTLS;
--silent accepts connections and never says a word.
"""
import argparse
import asyncio
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--cert", default="")
    p.add_argument("--key", default="")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--host", default="127.0.0.1")
    a = p.parse_args()

    log_path = os.path.join(a.dir, "commands.log")

    def note(verb, tls, arg):
        with open(log_path, "a", encoding="utf-8", errors="backslashreplace") as f:
            f.write("%s tls=%d %s\n" % (verb, 1 if tls else 0, arg or ""))

    count = [0]

    class Keeper:
        async def handle_DATA(self, server, session, envelope):
            count[0] += 1
            base = os.path.join(a.dir, "msg-%d" % count[0])
            with open(base + ".eml.tmp", "wb") as f:
                f.write(envelope.original_content)
            meta = {
                "mailFrom": envelope.mail_from,
                "rcptTos": envelope.rcpt_tos,
                "login": session.auth_data.decode() if isinstance(session.auth_data, bytes) else "",
                "tls": session.ssl is not None,
            }
            with open(base + ".json", "w") as f:
                json.dump(meta, f)
            os.rename(base + ".eml.tmp", base + ".eml")
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == a.user and auth_data.password.decode() == a.password)
        if not ok:
            return AuthResult(success=False, handled=False)  # so the server answers 535
        return AuthResult(success=True, auth_data=auth_data.login)

    class Recording(SMTP):
        # The client library recognises only a challenge that reads "Username:".
        AuthLoginUsernameChallenge = "Username:"

    def wrap(verb):
        original = getattr(SMTP, "smtp_" + verb)

        async def recorded(self, arg):
            shown = arg
            if verb == "AUTH" and arg:
                shown = arg.split()[0]  # never the credentials
            note(verb, self._tls_protocol is not None, shown)
            return await original(self, arg)

        setattr(Recording, "smtp_" + verb, recorded)

    for verb in ("HELO", "EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"):
        wrap(verb)

    tls = None
    if a.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.cert, a.key)

    async def serve():
        loop = asyncio.get_running_loop()
        if a.silent:
            held = []

            async def hold(reader, writer):
                note("CONNECT", False, "")
                held.append(writer)
                await asyncio.Event().wait()

            server = await asyncio.start_server(hold, a.host, 0)
        else:
            kwargs = dict(hostname="smtp.test", tls_context=tls, auth_require_tls=False)
            if a.user:
                kwargs["authenticator"] = authenticator
            server = await loop.create_server(lambda: Recording(Keeper(), **kwargs), a.host, 0)
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Event().wait()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
