#!/usr/bin/python3
"""A small RTSP server for the relay's tests: serves one MPEG transport stream file as
RTP/MP2T (payload type 33), interleaved over TCP or over UDP, paced at a byte rate.

Modes: play (the stream, looping), close (closes the session after --close-after seconds),
silent (plays nothing), udp-only (answers 461 to TCP transport, as libVLC's server does).
With --user and --password a request must carry them (Basic), else it gets 401.
Prints "listening <port>" once the port is bound."""
import argparse
import base64
import socket
import struct
import threading
import time

PACKET = 1316


def rtp_packets(data, rate):
    """Yields (delay, RTP packet) for ever: seven TS packets each, paced at rate bytes/s."""
    data = data[: len(data) // 188 * 188]
    sequence, start, sent = 0, time.monotonic(), 0
    while True:
        for offset in range(0, len(data), PACKET):
            payload = data[offset:offset + PACKET]
            stamp = int(sent / rate * 90000) & 0xFFFFFFFF
            header = struct.pack("!BBHII", 0x80, 33, sequence & 0xFFFF, stamp, 0x5EED)
            sequence += 1
            sent += len(payload)
            yield max(0.0, start + sent / rate - time.monotonic()), header + payload


class Session(threading.Thread):
    def __init__(self, conn, args, data):
        super().__init__(daemon=True)
        self.conn, self.args, self.data = conn, args, data
        self.lock = threading.Lock()
        self.udp_target = None
        self.playing = threading.Event()
        self.closed = threading.Event()

    def reply(self, cseq, status="200 OK", headers=(), body=b""):
        lines = ["RTSP/1.0 " + status, "CSeq: " + cseq] + list(headers)
        if body:
            lines.append("Content-Length: %d" % len(body))
        with self.lock:
            self.conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)

    def authorised(self, fields):
        if not self.args.user:
            return True
        wanted = base64.b64encode(("%s:%s" % (self.args.user, self.args.password)).encode()).decode()
        return fields.get("authorization", "") == "Basic " + wanted

    def handle(self, head):
        lines = head.decode(errors="replace").split("\r\n")
        method, url = lines[0].split(" ")[:2]
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        cseq = fields.get("cseq", "0")
        if method != "OPTIONS" and not self.authorised(fields):
            self.reply(cseq, "401 Unauthorized", ['WWW-Authenticate: Basic realm="fake"'])
            return
        if method == "OPTIONS":
            self.reply(cseq, headers=["Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER"])
        elif method == "DESCRIBE":
            sdp = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fake\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                   "m=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\na=control:track1\r\n").encode()
            self.reply(cseq, headers=["Content-Type: application/sdp", "Content-Base: " + url.rstrip("/") + "/"],
                       body=sdp)
        elif method == "SETUP":
            transport = fields.get("transport", "")
            if "TCP" in transport:
                if self.args.mode == "udp-only":
                    self.reply(cseq, "461 Unsupported Transport")
                    return
                answer = "RTP/AVP/TCP;unicast;interleaved=0-1"
            else:
                client = [p for p in transport.split(";") if p.startswith("client_port=")][0]
                port = int(client.split("=")[1].split("-")[0])
                self.udp_target = (self.conn.getpeername()[0], port)
                answer = "RTP/AVP;unicast;client_port=%d-%d;server_port=6970-6971" % (port, port + 1)
            self.reply(cseq, headers=["Transport: " + answer, "Session: 12345678;timeout=60"])
        elif method == "PLAY":
            self.reply(cseq, headers=["Session: 12345678", "Range: npt=0.000-"])
            if self.args.mode != "silent":
                self.playing.set()
        elif method == "TEARDOWN":
            self.reply(cseq, headers=["Session: 12345678"])
            self.closed.set()
        else:
            self.reply(cseq, headers=["Session: 12345678"])

    def send_stream(self):
        self.playing.wait()
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM) if self.udp_target else None
        began = time.monotonic()
        for delay, packet in rtp_packets(self.data, self.args.rate):
            if self.closed.is_set():
                break
            if self.args.mode == "close" and time.monotonic() - began >= self.args.close_after:
                self.closed.set()
                self.conn.shutdown(socket.SHUT_RDWR)
                break
            time.sleep(delay)
            try:
                if udp:
                    udp.sendto(packet, self.udp_target)
                else:
                    with self.lock:
                        self.conn.sendall(b"$\x00" + struct.pack("!H", len(packet)) + packet)
            except OSError:
                break

    def run(self):
        threading.Thread(target=self.send_stream, daemon=True).start()
        pending = b""
        try:
            while not self.closed.is_set():
                got = self.conn.recv(65536)
                if not got:
                    break
                pending += got
                while pending:
                    if pending[:1] == b"$":  # the client's interleaved RTCP
                        if len(pending) < 4:
                            break
                        size = struct.unpack("!H", pending[2:4])[0]
                        if len(pending) < 4 + size:
                            break
                        pending = pending[4 + size:]
                        continue
                    end = pending.find(b"\r\n\r\n")
                    if end < 0:
                        break
                    head, pending = pending[:end], pending[end + 4:]
                    length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                    if length:
                        pending = pending[int(length[0].split(b":")[1]):]
                    self.handle(head)
        except OSError:
            pass
        self.closed.set()
        self.playing.set()
        self.conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ts", required=True)
    parser.add_argument("--rate", type=float, required=True)
    parser.add_argument("--mode", default="play", choices=["play", "close", "silent", "udp-only"])
    parser.add_argument("--close-after", type=float, default=2.0)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    with open(args.ts, "rb") as f:
        data = f.read()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    print("listening %d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        Session(conn, args, data).start()


if __name__ == "__main__":
    main()
