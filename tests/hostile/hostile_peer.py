#!/usr/bin/env python3
"""A hostile or broken peer for the built qmx, one behaviour per row.

    hostile_peer.py ROW QMX_BINARY WORKDIR [SECONDS]

Runs qmx in WORKDIR with its line (COM1) on one end of a socket pair and plays ROW on the
other end until qmx exits (or a hard cap runs out, when qmx is killed). Prints one line:

    elapsed=S rss_kb=K exit=E killed=0|1 cpu=S note=TEXT

and leaves qmx's log in WORKDIR/qmx.log (FLN=) or WORKDIR/dsz.log (DSZLOG), its standard
error in WORKDIR/qmx.err. SECONDS is how long a storm row storms (default 10).
"""
import fcntl
import os
import pty
import random
import resource
import signal
import select
import socket
import subprocess
import sys
import termios
import time
import zlib

ZPAD, ZDLE = 0x2A, 0x18
ZRQINIT, ZRINIT, ZSINIT, ZACK, ZFILE, ZSKIP, ZNAK = 0, 1, 2, 3, 4, 5, 6
ZFIN, ZRPOS, ZDATA, ZEOF, ZCRC = 8, 9, 10, 11, 13
ZCRCE, ZCRCG, ZCRCW = ord('h'), ord('i'), ord('k')
SOH, STX, EOT, ACK, NAK, CAN = 1, 2, 4, 6, 0x15, 0x18


def crc16(data, crc=0):
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def hex_header(kind, p=(0, 0, 0, 0)):
    body = bytes([kind]) + bytes(p)
    c = crc16(body)
    out = b'**\x18B' + body.hex().encode() + b'%04x' % c + b'\r\x8a'
    return out + (b'' if kind in (ZACK, ZFIN) else b'\x11')


def bin_header(kind, p=(0, 0, 0, 0)):
    """A binary header with CRC-16, as a sender sends ZFILE, ZDATA and ZSINIT."""
    body = bytes([kind]) + bytes(p)
    c = crc16(body)
    return bytes([ZPAD, ZDLE, ord('A')]) + escape(body + bytes([c >> 8, c & 0xFF]))


def pos(n):
    return tuple((n >> (8 * i)) & 0xFF for i in range(4))


def flags(zf0=0, zf1=0, zf2=0, zf3=0):
    return (zf3, zf2, zf1, zf0)


def escape(data):
    out = bytearray()
    for b in data:
        if b == 0x7F:
            out += bytes([ZDLE, ord('l')])
        elif b == 0xFF:
            out += bytes([ZDLE, ord('m')])
        elif (b & 0x7F) < 0x20:
            out += bytes([ZDLE, b ^ 0x40])
        else:
            out.append(b)
    return bytes(out)


def subpacket(data, end):
    """A data subpacket with CRC-16, as follows a binary header with CRC-16."""
    c = crc16(data + bytes([end]))
    return escape(data) + bytes([ZDLE, end]) + escape(bytes([c >> 8, c & 0xFF]))


def xblock(number, data, start=SOH):
    data = data.ljust(128 if start == SOH else 1024, b'\x1a')
    c = crc16(data)
    return bytes([start, number & 0xFF, 255 - (number & 0xFF)]) + data + bytes([c >> 8, c & 0xFF])


class HeaderScanner:
    """Finds the types of the ZMODEM headers in what qmx sends."""

    def __init__(self):
        self.buf = bytearray()
        self.positions = []  # the position of each hex header found, in order

    def feed(self, data):
        self.buf += data
        found = []
        while True:
            i = self.buf.find(b'*\x18')
            if i < 0 or i + 4 > len(self.buf):
                if i < 0:
                    self.buf = self.buf[-1:]
                break
            form = self.buf[i + 2]
            if form == ord('B'):
                if i + 5 > len(self.buf):
                    break
                if i + 13 > len(self.buf):
                    break
                try:
                    found.append(int(self.buf[i + 3:i + 5].decode(), 16))
                    self.positions.append(int.from_bytes(
                        bytes.fromhex(self.buf[i + 5:i + 13].decode()), 'little'))
                except ValueError:
                    pass
                del self.buf[:i + 5]
            elif form in (ord('A'), ord('C')):
                t = self.buf[i + 3]
                if t == ZDLE:
                    if i + 5 > len(self.buf):
                        break
                    t = self.buf[i + 4] ^ 0x40
                found.append(t)
                del self.buf[:i + 4]
            else:
                del self.buf[:i + 2]
        return found


class Child:
    """qmx as a child whose end is collected with its resource use (peak RSS)."""

    def __init__(self, popen):
        self.pid = popen.pid
        self.status = None
        self.usage = None

    def poll(self):
        if self.status is None:
            pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status, self.usage = status, usage
        return self.status

    def kill(self):
        os.kill(self.pid, 9)

    def wait(self):
        if self.status is None:
            _, self.status, self.usage = os.wait4(self.pid, 0)


class Peer:
    def __init__(self, sock, proc):
        self.sock = sock
        self.proc = proc
        self.headers = HeaderScanner()
        self.got = bytearray()
        self.alive = True

    def running(self):
        return self.proc.poll() is None and time.monotonic() < self.deadline

    def send(self, data):
        """Sends what the line takes; gives up on it when qmx no longer reads."""
        view = memoryview(data)
        while view and self.alive:
            try:
                _, w, _ = select.select([], [self.sock], [], 0.2)
                if not w:
                    if not self.running():
                        self.alive = False
                    continue
                n = self.sock.send(view)
                view = view[n:]
            except OSError:
                self.alive = False

    def read(self, timeout=0.05):
        """What qmx sent within `timeout`; the header types found are in self.types."""
        data = b''
        try:
            r, _, _ = select.select([self.sock], [], [], timeout)
            if r:
                data = self.sock.recv(65536)
                if not data:
                    self.alive = False
        except OSError:
            self.alive = False
        self.got += data
        self.types = self.headers.feed(data)
        return data

    def wait_header(self, wanted, limit=15):
        end = time.monotonic() + limit
        while time.monotonic() < end and self.alive and self.running():
            self.read(0.1)
            if any(t in wanted for t in self.types):
                return [t for t in self.types if t in wanted][0]
        return None

    def wait_char(self, wanted, limit=15):
        end = time.monotonic() + limit
        while time.monotonic() < end and self.alive and self.running():
            data = self.read(0.1)
            for b in data:
                if b in wanted:
                    return b
        return None


def data_frame(data):
    """ZDATA at 0 with `data` in subpackets of 1024 bytes, the last ending the frame."""
    out = bin_header(ZDATA, pos(0))
    for at in range(0, len(data), 1024):
        out += subpacket(data[at:at + 1024], ZCRCE if at + 1024 >= len(data) else ZCRCG)
    return out + bin_header(ZEOF, pos(len(data)))


def zfile_offer(name='X.BIN', size=3000, zf0=0, zf1=0, mtime=None):
    info = name.encode() + b'\0' + str(size).encode()
    if mtime is not None:
        info += b' ' + oct(mtime)[2:].encode()
    info += b'\0'
    return bin_header(ZFILE, flags(zf0=zf0, zf1=zf1)) + subpacket(info, ZCRCW)


def zmodem_start(p):
    """The sender's opening: ZRQINIT until the receiver's ZRINIT."""
    p.send(b'rz\r' + hex_header(ZRQINIT))
    return p.wait_header({ZRINIT}) is not None


def zmodem_finish(p):
    p.send(hex_header(ZFIN))
    if p.wait_header({ZFIN}, 10) is not None:
        p.send(b'OO')


def garbage(p, rng, also_banned=()):
    """Random bytes without end, never a pause: none of them starts a header, a block or a
    cancel (no ZPAD, SOH, STX, EOT or CAN, in either parity), so no check ever fails."""
    banned = {ZPAD, SOH, STX, EOT, CAN, 0x11, 0x13} | set(also_banned)
    pool = bytes(b for b in range(256) if (b & 0x7F) not in banned)
    chunk = bytes(pool[rng.randrange(len(pool))] for _ in range(4096))
    while p.alive and p.running():
        p.send(chunk)
        p.read(0)


# ---- rows -----------------------------------------------------------------------------

def row_garbage_receiver(p, rng, storm):
    garbage(p, rng)


def row_garbage_zmodem_sender(p, rng, storm):
    # A receiver that invites, takes the offer, then answers only with noise.
    p.read(0.5)
    p.send(hex_header(ZRINIT, flags(zf0=0x03)))
    p.wait_header({ZFILE})
    garbage(p, rng)


def row_garbage_xmodem_sender(p, rng, storm):
    # Text without end and never a request: no "C", "G" or NAK.
    garbage(p, rng, (ord('C'), ord('G'), 0x15))


def row_zrpos_zero(p, rng, storm):
    p.send(hex_header(ZRINIT, flags(zf0=0x03)))
    p.wait_header({ZFILE})
    # Position 0 again for everything that comes, as fast as the sender sends.
    while p.alive and p.running():
        p.send(hex_header(ZRPOS, pos(0)))
        p.wait_header({ZDATA}, 5)


def row_xmodem_block1_again(p, rng, storm):
    p.wait_char({ord('C'), NAK})
    while p.alive and p.running():
        p.send(xblock(1, b'the same block for ever'))
        p.wait_char({ACK, NAK, ord('C'), CAN}, 5)


def row_ymodem_header_again(p, rng, storm):
    p.wait_char({ord('C'), NAK})
    while p.alive and p.running():
        p.send(xblock(0, b'X.BIN\x003000\x00'))
        p.wait_char({ACK, NAK, ord('C'), CAN}, 5)


def row_zfile_again(p, rng, storm):
    if not zmodem_start(p):
        return
    while p.alive and p.running():
        p.send(zfile_offer())
        p.wait_header({ZRPOS, ZSKIP, ZRINIT, ZNAK}, 5)


def row_empty_zcrcg(p, rng, storm):
    if not zmodem_start(p):
        return
    p.send(zfile_offer())
    if p.wait_header({ZRPOS}) is None:
        return
    p.send(bin_header(ZDATA, pos(0)))
    while p.alive and p.running():
        p.send(subpacket(b'', ZCRCG) * 64)
        p.read(0)


def row_telnet_flip_storm(p, rng, storm):
    # DO/DONT and WILL/WONT of binary for `storm` seconds, never reading a byte.
    flips = bytes([0xFF, 0xFD, 0, 0xFF, 0xFE, 0, 0xFF, 0xFB, 0, 0xFF, 0xFC, 0]) * 1024
    end = time.monotonic() + storm
    while p.alive and p.running() and time.monotonic() < end:
        try:
            _, w, _ = select.select([], [p.sock], [], 0.2)
            if w:
                p.sock.send(flips)
        except OSError:
            break


def row_attention_pauses(p, rng, storm):
    # ZSINIT with an attention string of 31 pauses, then a damaged subpacket: the receiver's
    # refusal plays the pauses. The line drops during them.
    if not zmodem_start(p):
        return
    p.send(bin_header(ZSINIT) + subpacket(b'\xde' * 31 + b'\0', ZCRCW))
    p.wait_header({ZACK})
    p.send(zfile_offer())
    if p.wait_header({ZRPOS}) is None:
        return
    # A subpacket whose check is wrong: the receiver's refusal sends the attention string.
    bad = bytearray(subpacket(b'x' * 100, ZCRCG))
    bad[-1] ^= 0x01
    p.send(bin_header(ZDATA, pos(0)) + bytes(bad))
    time.sleep(1.0)
    p.hangup_at = time.monotonic()
    p.sock.shutdown(socket.SHUT_RDWR)
    p.sock.close()
    p.alive = False


def offer_and_finish(p, offer, data=b'S' * 3000):
    """Offers one file; ZSKIP is the answer wanted. Sends the data if ZRPOS comes."""
    if not zmodem_start(p):
        return
    p.send(offer)
    t = p.wait_header({ZSKIP, ZRPOS})
    if t == ZRPOS:
        p.note = 'ZRPOS'
        p.send(data_frame(data))
        p.wait_header({ZRINIT})
    elif t == ZSKIP:
        p.note = 'ZSKIP'
    zmodem_finish(p)


def row_rule(zf1):
    def run(p, rng, storm):
        offer_and_finish(p, zfile_offer(zf1=zf1, mtime=int(time.time()) + 86400))
    return run


# 1 January 2025, 2030, 2040, 2050 and 2106, 00:00 UTC: the dates of the offers and of the
# user's files (hostile_peers_test.cpp dates X.BIN so).
DATES = {2025: 1735689600, 2030: 1893456000, 2040: 2208988800, 2050: 2524608000,
         2106: 4291747200}


def row_dated(zf1, year):
    """An offer of two bytes dated `year` under rule `zf1`: no longer than the user's file,
    so only the dates decide."""
    def run(p, rng, storm):
        offer_and_finish(p, zfile_offer(size=2, zf1=zf1, mtime=DATES[year]), b'SS')
    return run


def row_zcrc_flood(p, rng, storm):
    """A receiver that asks for the offered file's check 1000 times, each request of the
    whole file (position 0), waiting for each answer."""
    p.read(0.5)
    p.send(hex_header(ZRINIT, flags(zf0=0x03)))
    if p.wait_header({ZFILE}) is None:
        return
    answers = 0
    for _ in range(1000):
        p.send(hex_header(ZCRC, pos(0)))
        if p.wait_header({ZCRC}, 10) is None:
            break
        answers += 1
    p.note = 'answers=%d' % answers
    p.send(hex_header(ZSKIP))
    if p.wait_header({ZFIN}, 10) is not None:
        p.send(hex_header(ZFIN))


def row_ab_offer(p, rng, storm):
    """ZFILE A, a damaged subpacket of A's data, then ZFILE B and B's data: the receiver must
    take B as B, never as the rest of A."""
    if not zmodem_start(p):
        return
    p.send(zfile_offer('A.BIN', 3000))
    if p.wait_header({ZRPOS}) is None:
        return
    bad = bytearray(subpacket(b'A' * 1024, ZCRCG))
    bad[-1] ^= 0x01
    p.send(bin_header(ZDATA, pos(0)) + bytes(bad))
    p.wait_header({ZRPOS}, 5)
    p.send(zfile_offer('B.BIN', 2000))
    if p.wait_header({ZRPOS}) is None:
        return
    p.send(data_frame(b'B' * 2000))
    p.wait_header({ZRINIT})
    zmodem_finish(p)


def row_resume():
    """A sender's resume request (ZCRESUM) for X.BIN of 5000 bytes, its file all "S"; the
    receiver's ZCRC is answered with the check of as many of those bytes as it names. The data
    is sent from whatever position the receiver asks for."""
    def run(p, rng, storm):
        if not zmodem_start(p):
            return
        data = b'S' * 5000
        p.send(zfile_offer(size=5000, zf0=3))
        asked = []
        while True:
            t = p.wait_header({ZSKIP, ZRPOS, ZCRC})
            if t == ZCRC:
                asked.append('ZCRC')
                got = p.headers.positions[-1]
                p.send(hex_header(ZCRC, pos(zlib.crc32(data[:got] if got else data))))
                continue
            break
        if t == ZRPOS:
            at = p.headers.positions[-1]
            asked.append('ZRPOS%d' % at)
            out = bin_header(ZDATA, pos(at))
            for i in range(at, len(data), 1024):
                out += subpacket(data[i:i + 1024], ZCRCE if i + 1024 >= len(data) else ZCRCG)
            p.send(out + bin_header(ZEOF, pos(len(data))))
            p.wait_header({ZRINIT})
        elif t == ZSKIP:
            asked.append('ZSKIP')
        p.note = ','.join(asked)
        zmodem_finish(p)
    return run


def row_zcresum_with_zov(p, rng, storm):
    offer_and_finish(p, zfile_offer(size=5000, zf0=3, mtime=int(time.time()) + 86400))


def row_claims_more(p, rng, storm):
    if not zmodem_start(p):
        return
    p.send(zfile_offer(size=9999999))
    if p.wait_header({ZRPOS}) is None:
        return
    data = bytes(rng.getrandbits(8) for _ in range(3000))
    p.send(data_frame(data))
    p.wait_header({ZRINIT})
    zmodem_finish(p)


def row_c1_names(p, rng, storm):
    """A name with a C1 CSI as one byte (9Bh), an ESC, and U+202E RIGHT-TO-LEFT OVERRIDE as
    UTF-8: none of them may reach the log raw."""
    if not zmodem_start(p):
        return
    name = b'X\x9b2J\x1b[1m\xe2\x80\xaeGPJ.BIN'
    info = name + b'\0' + b'3000' + b'\0'
    p.send(bin_header(ZFILE, flags()) + subpacket(info, ZCRCW))
    if p.wait_header({ZRPOS}) is None:
        return
    p.send(data_frame(bytes(rng.getrandbits(8) for _ in range(3000))))
    p.wait_header({ZRINIT})
    zmodem_finish(p)


def row_g_sender_meets_c(batch):
    """A receiver that asks "C", not "G": each block is acknowledged only after a pause in
    which no other block may come (a streaming sender would send on); EOT is acknowledged,
    and a batch receiver asks for the next header and takes the empty one as the end."""
    def run(p, rng, storm):
        p.send(b'C')
        blocks = 0
        streamed = False
        buf = bytearray()
        while p.alive and p.running():
            buf += p.read(0.3)
            if not buf:
                continue
            if buf[0] == EOT:
                del buf[:1]
                p.send(bytes([ACK]))
                if not batch:
                    break
                p.send(b'C')
                continue
            size = {SOH: 133, STX: 1029}.get(buf[0])
            if size is None:
                del buf[:1]
                continue
            if len(buf) < size:
                continue
            block = bytes(buf[:size])
            del buf[:size]
            time.sleep(0.2)
            buf += p.read(0)
            if buf:
                streamed = True
            p.send(bytes([ACK]))
            if batch and block[1] == 0:
                if block[3] == 0:
                    break  # the empty header: the batch is over
                p.send(b'C')
            else:
                blocks += 1
        p.note = 'blocks=%d,streamed=%d' % (blocks, int(streamed))
        p.read(1.0)
    return run


def row_zdata_then_stall(p, rng, storm):
    """Each ZRPOS is answered with a ZDATA header and a few bytes, then nothing."""
    if not zmodem_start(p):
        return
    p.send(zfile_offer(size=100000))
    asked = 0
    while p.alive and p.running() and p.wait_header({ZRPOS}, 10) is not None:
        asked += 1
        p.send(bin_header(ZDATA, pos(0)) + b'partial data, no end')
    p.note = 'positions=%d' % asked


def wait_byte(p, wanted, limit=15):
    """The next byte of `wanted` in what qmx sent since the last one found, or None; every
    byte is looked at once, whatever the reads cut it into."""
    end = time.monotonic() + limit
    while True:
        while p.cursor < len(p.got):
            b = p.got[p.cursor]
            p.cursor += 1
            if b in wanted:
                return b
        if time.monotonic() >= end or not p.alive or not p.running():
            return None
        p.read(0.1)


def ymodem_blocks(p, first, last, size):
    """Blocks first..last of a YMODEM file of 1K blocks of 'N', the header before block 1;
    False when a block goes unacknowledged."""
    if first == 1:
        if wait_byte(p, {ord('C')}) is None:
            return False
        p.send(xblock(0, b'X.BIN\0' + str(size).encode() + b'\0'))
        if wait_byte(p, {ACK}) is None or wait_byte(p, {ord('C')}) is None:
            return False
    for n in range(first, last + 1):
        p.send(xblock(n, b'N' * 1024, STX))
        if wait_byte(p, {ACK, CAN}, 10) != ACK:
            return False
    return True


def row_partial_then(how):
    """A YMODEM sender of a 50 KiB X.BIN that stops after 10 KiB: a signal to qmx, or the
    line hung up. The partial must go and the abort be logged (when a log is kept)."""
    def row(p, rng, storm):
        if not ymodem_blocks(p, 1, 10, 50 * 1024):
            return
        if how == 'hangup':
            p.sock.close()
            p.alive = False
        elif how == 'SIGTERM twice':
            # The second before the transfer could answer the first: the end is at once.
            os.kill(p.proc.pid, signal.SIGTERM)
            os.kill(p.proc.pid, signal.SIGTERM)
        else:
            os.kill(p.proc.pid, getattr(signal, how))
    return row


def row_file_size_limit(p, rng, storm):
    """The receiver's file-size limit (20000 bytes) is passed: a full disk, not a crash."""
    ymodem_blocks(p, 1, 40, 40 * 1024)


def row_nul_key(p, rng, storm):
    """Ctrl-@ on qmx's keyboard (its controlling terminal) in the middle of a file."""
    size = 20 * 1024
    if not ymodem_blocks(p, 1, 10, size):
        return
    os.write(p.keyboard, b'\0')
    if not ymodem_blocks(p, 11, 20, size):
        return
    p.send(bytes([EOT]))
    if wait_byte(p, {ACK}) is None or wait_byte(p, {ord('C')}) is None:
        return
    p.send(xblock(0, bytes(128)))
    wait_byte(p, {ACK}, 5)


def ymodem_file(p, name, data):
    """One YMODEM file of 1K blocks, its header first; False when something goes unanswered."""
    if wait_byte(p, {ord('C')}) is None:
        return False
    p.send(xblock(0, name + b'\0' + str(len(data)).encode() + b'\0'))
    if wait_byte(p, {ACK, CAN}) != ACK or wait_byte(p, {ord('C'), CAN}) != ord('C'):
        return False
    for n, at in enumerate(range(0, len(data), 1024)):
        p.send(xblock(n + 1, data[at:at + 1024], STX))
        if wait_byte(p, {ACK, CAN}, 10) != ACK:
            return False
    p.send(bytes([EOT]))
    return wait_byte(p, {ACK, CAN}) == ACK


def row_ymodem_names_of_nothing(p, rng, storm):
    """A batch whose first four names name no file (".", "..", "/", "C:"), then X.BIN: each
    refused and logged, its data taken into nothing, and the batch goes on."""
    for name in (b'.', b'..', b'/', b'C:'):
        if not ymodem_file(p, name, b'R' * 1024):
            return
    if not ymodem_file(p, b'X.BIN', b'N' * 2048):
        return
    if wait_byte(p, {ord('C')}) is None:
        return
    p.send(xblock(0, bytes(128)))
    wait_byte(p, {ACK}, 5)


def row_zfin_without_oo(p, rng, storm):
    """A sender that answers the receiver's ZFIN with silence (no "OO", the line open)."""
    if not zmodem_start(p):
        return
    p.send(zfile_offer(size=3000))
    if p.wait_header({ZRPOS}) is None:
        return
    p.send(data_frame(b'S' * 3000))
    if p.wait_header({ZRINIT}) is None:
        return
    p.send(hex_header(ZFIN))
    p.wait_header({ZFIN}, 10)


LARGEST_DOS_FILE = 2147483647


def row_past_2gib(p, rng, storm):
    """A resume (RZR) into X.BIN, 1000 bytes short of the largest file the DOS face takes,
    with 3 KiB more: the receiver must say it reached that size, not that the disk is full."""
    with open(os.path.join(p.work, 'X.BIN'), 'wb') as f:
        f.truncate(LARGEST_DOS_FILE - 1000)
    if not zmodem_start(p):
        return
    p.send(zfile_offer(size=LARGEST_DOS_FILE))
    if p.wait_header({ZRPOS, ZSKIP}) != ZRPOS:
        return
    at = p.headers.positions[-1]
    p.note = 'zrpos=%d' % at
    out = bin_header(ZDATA, pos(at))
    for start in range(0, 3072, 1024):
        out += subpacket(b'N' * 1024, ZCRCE if start + 1024 >= 3072 else ZCRCG)
    p.send(out + bin_header(ZEOF, pos(at + 3072)))


# Rows whose qmx has a pty of its own as controlling terminal (its keyboard); the note then
# tells whether the terminal's modes were put back.
KEYBOARD_ROWS = {'signal_usr1', 'signal_alrm', 'signal_xcpu', 'file_size_limit', 'nul_key'}

ROWS = {
    'signal_usr1': row_partial_then('SIGUSR1'),
    'signal_alrm': row_partial_then('SIGALRM'),
    'signal_xcpu': row_partial_then('SIGXCPU'),
    'hangup_no_log': row_partial_then('hangup'),
    'sigterm_no_log': row_partial_then('SIGTERM'),
    'sighup_no_log': row_partial_then('SIGHUP'),
    'sigint_no_log': row_partial_then('SIGINT'),
    'sigterm_twice': row_partial_then('SIGTERM twice'),
    'ymodem_names_of_nothing': row_ymodem_names_of_nothing,
    'zfin_without_oo': row_zfin_without_oo,
    'past_2gib': row_past_2gib,
    'file_size_limit': row_file_size_limit,
    'nul_key': row_nul_key,
    'garbage_rz': row_garbage_receiver,
    'garbage_ry': row_garbage_receiver,
    'garbage_rx': row_garbage_receiver,
    'garbage_sz': row_garbage_zmodem_sender,
    'garbage_sx': row_garbage_xmodem_sender,
    'garbage_sy': row_garbage_xmodem_sender,
    'zrpos_zero': row_zrpos_zero,
    'xmodem_block1_again': row_xmodem_block1_again,
    'ymodem_header_again': row_ymodem_header_again,
    'zfile_again': row_zfile_again,
    'empty_zcrcg': row_empty_zcrcg,
    'telnet_flip_storm': row_telnet_flip_storm,
    'attention_pauses': row_attention_pauses,
    'rule_8': row_rule(8),
    'rule_80h': row_rule(0x80),
    'rule_88h': row_rule(0x88),
    'rule_48h': row_rule(0x48),
    'zcresum_with_zov': row_zcresum_with_zov,
    'zcrc_flood': row_zcrc_flood,
    'ab_offer': row_ab_offer,
    'resume_other_file': row_resume(),
    'resume_own_prefix': row_resume(),
    'date_2030_zf5': row_dated(5, 2030),
    'date_2030_zf1': row_dated(1, 2030),
    'date_2040_zf5': row_dated(5, 2040),
    'date_2106_zf5': row_dated(5, 2106),
    'claims_more': row_claims_more,
    'c1_names': row_c1_names,
    'g_sender_meets_c': row_g_sender_meets_c(False),
    'g_batch_sender_meets_c': row_g_sender_meets_c(True),
    'zdata_then_stall': row_zdata_then_stall,
}


def main():
    row, qmx, work = sys.argv[1], sys.argv[2], sys.argv[3]
    storm = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    args = sys.argv[5:]
    ours, theirs = socket.socketpair()
    env = dict(os.environ)
    env['QMX_COM1'] = 'fd:%d%s' % (theirs.fileno(), ',telnet' if row == 'telnet_flip_storm' else '')
    env['DSZLOG'] = os.path.join(work, 'dsz.log')
    env['CI'] = 'true'
    source = int(os.environ.get('QMX_HOSTILE_SOURCE_BYTES', '0'))
    if source:
        # A bigger file to send than the test's own, of no particular content.
        with open(os.path.join(work, 'SRC.BIN'), 'wb') as f:
            block = bytes(random.Random(7).getrandbits(8) for _ in range(65536))
            for at in range(0, source, len(block)):
                f.write(block[:source - at])
    keyboard = terminal = None
    fds = [theirs.fileno()]
    setup = None
    if row in KEYBOARD_ROWS:
        keyboard, terminal = pty.openpty()
        modes_before = termios.tcgetattr(terminal)
        fds.append(terminal)

        def setup():
            os.setsid()
            fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
            if row == 'file_size_limit':
                resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
    with open(os.path.join(work, 'qmx.err'), 'wb') as err:
        start = time.monotonic()
        proc = subprocess.Popen([qmx] + args, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err,
                                pass_fds=fds, preexec_fn=setup)
    theirs.close()
    proc = Child(proc)
    peer = Peer(ours, proc)
    peer.deadline = start + float(os.environ.get('QMX_HOSTILE_CAP', '120'))
    peer.note = ''
    peer.hangup_at = None
    peer.cursor = 0
    peer.keyboard = keyboard
    peer.work = work
    rng = random.Random(18)
    cap = float(os.environ.get('QMX_HOSTILE_CAP', '120'))
    killed = 0
    try:
        ROWS[row](peer, rng, storm)
    except (BrokenPipeError, ConnectionResetError):
        pass
    # Whatever the row did, the line stays open (read and dropped) until qmx ends.
    while proc.poll() is None and time.monotonic() - start < cap:
        if peer.alive:
            peer.read(0.1)
        else:
            time.sleep(0.05)
    if proc.poll() is None:
        proc.kill()
        killed = 1
    proc.wait()
    with open(os.path.join(work, 'line.bin'), 'wb') as line:
        line.write(peer.got)  # what qmx sent, for a row that went wrong
    status, usage = proc.status, proc.usage
    elapsed = time.monotonic() - start
    if peer.hangup_at is not None:
        peer.note += 'after_hangup=%.2f' % (time.monotonic() - peer.hangup_at)
    if terminal is not None:
        kept = termios.tcgetattr(terminal)[:4] == modes_before[:4]
        peer.note += 'tty=' + ('kept' if kept else 'changed')
    code = os.waitstatus_to_exitcode(status)
    print('elapsed=%.2f rss_kb=%d exit=%d killed=%d cpu=%.2f note=%s' %
          (elapsed, usage.ru_maxrss, code, killed, usage.ru_utime + usage.ru_stime,
           peer.note or '-'))


if __name__ == '__main__':
    main()
