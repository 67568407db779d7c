#!/usr/bin/env python3
"""A hostile host around the built qmx: other receivers and a local user racing it.

    shared_destination.py ROW QMX_BINARY WORKDIR [REPEATS]

Each row runs qmx (more than once where the row says) in WORKDIR, on a socket pair whose
other end is a scripted sender of this file, and does to the destination what a second node
or a local user could, at the moment that hurts most. It then looks at what is left and
prints one line:

    verdict=ok runs=N seconds=S
    verdict=FAIL why=TEXT runs=N seconds=S

Rows (REPEATS, default 200, is how often the racer strikes):
  link_swap_ymodem   a batch of REPEATS files; before each EOT the file is replaced by a
                     hard link to a file outside (1500 bytes); the outside files must keep
                     their size, bytes and date
  link_swap_zmodem   REPEATS runs of an append (ZF3) that ends in a ZEOF below what was sent,
                     the file replaced by a hard link to a file outside before that ZEOF
  dir_swap_ymodem    a batch of REPEATS + 1 files; before each header but the first the
                     destination's name is swapped between the directory and a link to
                     another directory, which must stay empty
  dir_swap_zmodem    the same before each ZFILE
  two_zmodem_clobber a second receiver is offered the name the first is receiving, with
                     ZMCLOB; it must skip it, say why, and the first file must be whole
  two_zmodem_resume  the same with ZCRESUM of the same file (a resume of a file in use)
  two_ymodem_overwrite  the same with two YMODEM receivers under SOO=2
  swap_before_failure  REPEATS runs of an XMODEM or YMODEM receive (every other run with a
                     log) that fails after its first block, the file replaced by another
                     file of the destination just before the sender cancels; the failed
                     receive must delete its own partial, never the file put in its place
"""
import os
import socket
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_peer as hp  # noqa: E402

SOH, STX, EOT, ACK, NAK, CAN = 1, 2, 4, 6, 0x15, 0x18
ZCRC = 13
ZCRESUM, ZMAPND, ZMCLOB = 3, 3, 4
CAP = 60.0
OLD = 978307200  # 1 January 2001, the date of every file placed outside


class Failed(Exception):
    pass


LINES = []


class Line:
    """One qmx and the end of its line, read byte by byte with nothing dropped."""

    def __init__(self, qmx, work, args, name):
        LINES.append(self)
        ours, theirs = socket.socketpair()
        env = dict(os.environ)
        env['QMX_COM1'] = 'fd:%d' % theirs.fileno()
        env['CI'] = 'true'
        with open(os.path.join(work, name + '.err'), 'wb') as err:
            self.proc = subprocess.Popen([qmx] + args, cwd=work, env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err, pass_fds=[theirs.fileno()])
        theirs.close()
        self.peer = hp.Peer(ours, hp.Child(self.proc))
        self.peer.note = ''
        self.peer.deadline = time.monotonic() + CAP
        self.pending = bytearray()
        self.name = name

    def send(self, data):
        self.peer.send(data)

    def _fill(self, until):
        # What qmx sent before it ended is still read.
        got = self.peer.read(0.05) if self.peer.alive else b''
        self.pending += got
        if not got and (time.monotonic() > until or not self.peer.alive or
                        self.proc.poll() is not None):
            raise Failed('%s: the line went quiet or qmx ended' % self.name)

    def char(self, wanted, limit=10):
        """The next byte of `wanted`; bytes before it are dropped."""
        until = time.monotonic() + limit
        while True:
            while self.pending:
                b = self.pending.pop(0)
                if b in wanted:
                    return b
            self._fill(until)

    def header(self, wanted, limit=10):
        """The next hex header of a type in `wanted`, as (type, position)."""
        until = time.monotonic() + limit
        while True:
            i = self.pending.find(b'**\x18B')
            if i >= 0 and len(self.pending) >= i + 4 + 14:
                text = bytes(self.pending[i + 4:i + 14])
                del self.pending[:i + 4]
                try:
                    raw = bytes.fromhex(text.decode())
                except ValueError:
                    continue
                if raw[0] in wanted:
                    return raw[0], int.from_bytes(raw[1:5], 'little')
                continue
            self._fill(until)

    def end(self):
        """Waits for qmx to end by itself; its exit code (-1 when it had to be killed)."""
        until = time.monotonic() + CAP
        while self.proc.poll() is None and time.monotonic() < until:
            if self.peer.alive:
                self.peer.read(0.05)
            else:
                time.sleep(0.02)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            return -1
        self.peer.sock.close()
        return self.proc.returncode


# ---- scripted senders ------------------------------------------------------------------

def ymodem_header(line, name, size, mtime, before=None):
    line.char({ord('C')})
    if before is not None:
        before()
    info = name.encode() + b'\0' + ('%d %o' % (size, mtime)).encode()
    line.send(hp.xblock(0, info.ljust(128, b'\0')))
    line.char({ACK})


def ymodem_blocks(line, data, first=1):
    if first == 1 and line.char({ord('C'), CAN}) == CAN:
        raise Failed('%s: cancelled after the header' % line.name)
    for n, at in enumerate(range(0, len(data), 1024)):
        line.send(hp.xblock(first + n, data[at:at + 1024], STX))
        if line.char({ACK, NAK, CAN}) != ACK:
            raise Failed('%s: block %d not taken' % (line.name, first + n))


def ymodem_eot(line):
    line.send(bytes([EOT]))
    if line.char({ACK, NAK}) == NAK:
        line.send(bytes([EOT]))
        line.char({ACK})


def ymodem_close(line):
    line.char({ord('C')})
    line.send(hp.xblock(0, bytes(128)))
    line.char({ACK})


def zmodem_open(line):
    line.send(b'rz\r' + hp.hex_header(hp.ZRQINIT))
    line.header({hp.ZRINIT})


def zmodem_offer(line, name, size, mtime, zf0=0, zf1=0):
    line.send(hp.zfile_offer(name=name, size=size, zf0=zf0, zf1=zf1, mtime=mtime))


def zmodem_data(line, data, at, end_frame=True):
    out = hp.bin_header(hp.ZDATA, hp.pos(at))
    for start in range(0, len(data), 1024):
        last = start + 1024 >= len(data)
        out += hp.subpacket(data[start:start + 1024], hp.ZCRCE if last and end_frame else
                            hp.ZCRCG)
    line.send(out)


def zmodem_eof(line, at):
    line.send(hp.bin_header(hp.ZEOF, hp.pos(at)))


def zmodem_close(line):
    line.send(hp.hex_header(hp.ZFIN))
    line.header({hp.ZFIN})
    line.send(b'OO')


def data_of(seed, size):
    out = bytearray()
    n = 0
    while len(out) < size:
        out += zlib.crc32(b'%d-%d' % (seed, n)).to_bytes(4, 'little')
        n += 1
    return bytes(out[:size])


def place_outside(work, name, size=1500):
    path = os.path.join(work, 'out', name)
    with open(path, 'wb') as f:
        f.write(data_of(7, size))
    os.utime(path, (OLD, OLD))
    return path


def swap_in_link(target, name_in_dest):
    tmp = name_in_dest + '.swap'
    os.link(target, tmp)
    os.rename(tmp, name_in_dest)


def check_outside_untouched(work, names, size=1500):
    for name in names:
        path = os.path.join(work, 'out', name)
        st = os.stat(path)
        with open(path, 'rb') as f:
            if f.read() != data_of(7, size):
                raise Failed('out/%s changed: now %d bytes' % (name, st.st_size))
        if int(st.st_mtime) != OLD:
            raise Failed('out/%s re-dated' % name)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def log_of(work, name):
    path = os.path.join(work, name.upper())  # the program's own names are upper case
    return read(path).decode('latin-1') if os.path.exists(path) else ''


# ---- rows ------------------------------------------------------------------------------

def row_link_swap_ymodem(qmx, work, repeats):
    names = ['F%03d.BIN' % i for i in range(repeats)]
    victims = [place_outside(work, 'V%03d' % i) for i in range(repeats)]
    line = Line(qmx, work, ['RY', 'TD=0', 'SOO=2', 'DD=dest', 'FLN=qmx.log'], 'qmx')
    data = data_of(1, 1000)
    for name, victim in zip(names, victims):
        ymodem_header(line, name, len(data), OLD + 86400)
        ymodem_blocks(line, data)
        # Every byte is in: the receiver cuts the padding and dates the file at EOT.
        swap_in_link(victim, os.path.join(work, 'dest', name))
        ymodem_eot(line)
    ymodem_close(line)
    line.end()
    check_outside_untouched(work, ['V%03d' % i for i in range(repeats)])
    return 1


def row_link_swap_zmodem(qmx, work, repeats):
    for run in range(repeats):
        victim = place_outside(work, 'V%03d' % run)
        held = os.path.join(work, 'dest', 'F.BIN')
        with open(held, 'wb') as f:
            f.write(b'u' * 500)
        line = Line(qmx, work, ['RZ', 'TD=0', 'ZOV', 'ZF3', 'DD=dest', 'FLN=qmx.log'], 'qmx')
        zmodem_open(line)
        zmodem_offer(line, 'F.BIN', 1000, OLD + 86400)
        _, at = line.header({hp.ZRPOS})
        zmodem_data(line, data_of(2, 1000), at)
        # A ZEOF below what was sent: the receiver cuts the file back to where it began.
        swap_in_link(victim, held)
        zmodem_eof(line, at + 400)
        line.end()
        check_outside_untouched(work, ['V%03d' % run])
        os.unlink(held)
    return repeats


def dir_swapper(work):
    """Swaps `dest` between the real directory and a link to `out`, each call."""
    dest = os.path.join(work, 'dest')
    real = os.path.join(work, 'real')
    state = {'swapped': False}

    def swap():
        if state['swapped']:
            os.unlink(dest)
            os.rename(real, dest)
        else:
            os.rename(dest, real)
            os.symlink(os.path.join(work, 'out'), dest)
        state['swapped'] = not state['swapped']
    return swap


def check_dir_swap(work, names, datas):
    if os.listdir(os.path.join(work, 'out')):
        raise Failed('%d files written into out/ through the link' %
                     len(os.listdir(os.path.join(work, 'out'))))
    dest = os.path.join(work, 'real') if os.path.isdir(os.path.join(work, 'real')) \
        else os.path.join(work, 'dest')
    for name, data in zip(names, datas):
        path = os.path.join(dest, name)
        if not os.path.exists(path) or read(path) != data:
            raise Failed('%s missing or wrong in the destination' % name)


def row_dir_swap_ymodem(qmx, work, repeats):
    swap = dir_swapper(work)
    names = ['F%03d.BIN' % i for i in range(repeats + 1)]
    datas = [data_of(10 + i, 1024) for i in range(repeats + 1)]
    line = Line(qmx, work, ['RY', 'TD=0', 'DD=dest', 'FLN=qmx.log'], 'qmx')
    for i, (name, data) in enumerate(zip(names, datas)):
        ymodem_header(line, name, len(data), OLD, swap if i > 0 else None)
        ymodem_blocks(line, data)
        ymodem_eot(line)
    ymodem_close(line)
    line.end()
    check_dir_swap(work, names, datas)
    return 1


def row_dir_swap_zmodem(qmx, work, repeats):
    swap = dir_swapper(work)
    names = ['F%03d.BIN' % i for i in range(repeats + 1)]
    datas = [data_of(10 + i, 1024) for i in range(repeats + 1)]
    line = Line(qmx, work, ['RZ', 'TD=0', 'DD=dest', 'FLN=qmx.log'], 'qmx')
    zmodem_open(line)
    for i, (name, data) in enumerate(zip(names, datas)):
        if i > 0:
            swap()
        zmodem_offer(line, name, len(data), OLD)
        _, at = line.header({hp.ZRPOS})
        zmodem_data(line, data, at)
        zmodem_eof(line, len(data))
        line.header({hp.ZRINIT})
    zmodem_close(line)
    line.end()
    check_dir_swap(work, names, datas)
    return 1


HALF = 32 * 1024


def second_receiver_says_why(work, log, kind):
    text = log_of(work, 'b.log')
    if ('receive skipped DEST\\X.BIN' not in text and
            'receive aborted DEST\\X.BIN' not in text) or 'receive DEST\\X.BIN' in text:
        raise Failed('the second receiver logged %r' % text)
    console = read(os.path.join(work, 'b.err')).decode('latin-1')
    if 'another receiver is writing' not in console:
        raise Failed('the second receiver did not say why (%s): %r' % (kind, console[-300:]))


def check_first_whole(work, data):
    got = read(os.path.join(work, 'dest', 'X.BIN'))
    if got != data:
        same = next((i for i in range(min(len(got), len(data))) if got[i] != data[i]),
                    min(len(got), len(data)))
        raise Failed('X.BIN is not the first sender\'s file: %d bytes, the first %d its own'
                     % (len(got), same))
    if 'receive DEST\\X.BIN' not in log_of(work, 'a.log'):
        raise Failed('the first receiver logged %r' % log_of(work, 'a.log'))


def first_zmodem_half(qmx, work, data):
    a = Line(qmx, work, ['RZ', 'TD=0', 'DD=dest', 'FLN=a.log'], 'a')
    zmodem_open(a)
    zmodem_offer(a, 'X.BIN', len(data), OLD)
    _, at = a.header({hp.ZRPOS})
    # The first half in a frame acknowledged: the receiver holds it on disk or in hand.
    out = hp.bin_header(hp.ZDATA, hp.pos(at))
    for start in range(0, HALF, 1024):
        out += hp.subpacket(data[start:start + 1024],
                            hp.ZCRCW if start + 1024 >= HALF else hp.ZCRCG)
    a.send(out)
    a.header({hp.ZACK})
    return a


def first_zmodem_rest(a, data):
    zmodem_data(a, data[HALF:], HALF)
    zmodem_eof(a, len(data))
    a.header({hp.ZRINIT})
    zmodem_close(a)
    a.end()


def second_zmodem(qmx, work, data, zf0, zf1):
    b = Line(qmx, work, ['RZ', 'TD=0', 'DD=dest', 'FLN=b.log'], 'b')
    zmodem_open(b)
    zmodem_offer(b, 'X.BIN', len(data), OLD + 86400, zf0=zf0, zf1=zf1)
    while True:
        kind, at = b.header({hp.ZRPOS, hp.ZSKIP, ZCRC, hp.ZRINIT})
        if kind == ZCRC:
            b.send(hp.hex_header(ZCRC, hp.pos(zlib.crc32(data[:at]) & 0xFFFFFFFF)))
            continue
        break
    if kind == hp.ZRPOS:
        zmodem_data(b, data[at:], at)
        zmodem_eof(b, len(data))
        b.header({hp.ZRINIT})
    zmodem_close(b)
    b.end()


def row_two_zmodem_clobber(qmx, work, repeats):
    data = data_of(3, 2 * HALF)
    a = first_zmodem_half(qmx, work, data)
    second_zmodem(qmx, work, data_of(4, 2 * HALF), 0, ZMCLOB)
    first_zmodem_rest(a, data)
    check_first_whole(work, data)
    second_receiver_says_why(work, 'b.log', 'ZMCLOB')
    return 2


def row_two_zmodem_resume(qmx, work, repeats):
    # A second caller's file that begins as the first one's: a resume into the bytes the
    # first receiver holds so far.
    data = data_of(3, 2 * HALF)
    a = first_zmodem_half(qmx, work, data)
    second_zmodem(qmx, work, data[:HALF // 2] + data_of(4, 2 * HALF)[HALF // 2:], ZCRESUM, 0)
    first_zmodem_rest(a, data)
    check_first_whole(work, data)
    second_receiver_says_why(work, 'b.log', 'ZCRESUM')
    return 2


def row_two_ymodem_overwrite(qmx, work, repeats):
    data = data_of(5, 2 * HALF)
    a = Line(qmx, work, ['RY', 'TD=0', 'SOO=2', 'DD=dest', 'FLN=a.log'], 'a')
    ymodem_header(a, 'X.BIN', len(data), OLD)
    ymodem_blocks(a, data[:HALF])
    other = data_of(6, 2 * HALF)
    b = Line(qmx, work, ['RY', 'TD=0', 'SOO=2', 'DD=dest', 'FLN=b.log'], 'b')
    try:
        ymodem_header(b, 'X.BIN', len(other), OLD)
        ymodem_blocks(b, other)
        ymodem_eot(b)
        ymodem_close(b)
    except Failed:
        pass  # refused: the receiver cancels
    b.end()
    ymodem_blocks(a, data[HALF:], first=HALF // 1024 + 1)
    ymodem_eot(a)
    ymodem_close(a)
    a.end()
    check_first_whole(work, data)
    second_receiver_says_why(work, 'b.log', 'SOO=2')
    return 2


def row_swap_before_failure(qmx, work, repeats):
    theirs = data_of(8, 1500)
    held = os.path.join(work, 'dest', 'F.BIN')
    for run in range(repeats):
        ymodem = run % 2 == 0
        args = ['RY', 'TD=0', 'DD=dest'] if ymodem else ['RX', 'TD=0', 'FNM=dest/F.BIN']
        if run % 4 < 2:
            args.append('FLN=qmx.log')
        line = Line(qmx, work, args, 'qmx')
        if ymodem:
            ymodem_header(line, 'F.BIN', 3000, OLD)
        ymodem_blocks(line, data_of(1, 1024))
        # Another file of that name, put in place of the partial before the receive fails.
        other = os.path.join(work, 'dest', 'THEIRS')
        with open(other, 'wb') as f:
            f.write(theirs)
        os.rename(other, held)
        line.send(bytes([CAN] * 5))
        line.end()
        if not os.path.exists(held) or read(held) != theirs:
            raise Failed('run %d (%s): the file put in place of the partial %s' %
                         (run, ' '.join(args), 'went' if not os.path.exists(held) else
                          'changed'))
        os.unlink(held)
    return repeats


ROWS = {
    'link_swap_ymodem': row_link_swap_ymodem,
    'link_swap_zmodem': row_link_swap_zmodem,
    'dir_swap_ymodem': row_dir_swap_ymodem,
    'dir_swap_zmodem': row_dir_swap_zmodem,
    'two_zmodem_clobber': row_two_zmodem_clobber,
    'two_zmodem_resume': row_two_zmodem_resume,
    'two_ymodem_overwrite': row_two_ymodem_overwrite,
    'swap_before_failure': row_swap_before_failure,
}


def main():
    row, qmx, work = sys.argv[1], sys.argv[2], sys.argv[3]
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    for sub in ('dest', 'out'):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    start = time.monotonic()
    runs = 0
    try:
        runs = ROWS[row](qmx, work, repeats)
        verdict = 'verdict=ok'
    except Failed as failure:
        verdict = 'verdict=FAIL why=%s' % str(failure).replace(' ', '_')
    except (BrokenPipeError, ConnectionResetError) as failure:
        verdict = 'verdict=FAIL why=line_%s' % type(failure).__name__
    for line in LINES:
        if line.proc.poll() is None:
            line.proc.kill()
            line.proc.wait()
    print('%s runs=%d seconds=%.2f' % (verdict, runs, time.monotonic() - start))


if __name__ == '__main__':
    main()
