#!/usr/bin/env python3
"""Peak memory and time of `rsimg check` on small hostile files that describe
far more pixels than they carry. Usage: bombs.py RSIMG [WORKDIR]

Each file is made here; the table gives the file size, rsimg's exit code,
wall time, peak resident memory and that peak as a ratio of the 300 MB
budget (below 1.0 is within it), with the first line rsimg printed on
standard error (a refusal names its limit)."""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

BUDGET_KB = 300 * 1024


def le16(v):
    return struct.pack('<H', v)


def screen_gif(w, h, frames):
    g = b'GIF89a' + le16(w) + le16(h) + b'\x80\0\0' + b'\0\0\0\xff\xff\xff'
    for _ in range(frames):
        g += b'\x21\xf9\x04\0\0\0\0\0'
        g += b',' + le16(0) + le16(0) + le16(w) + le16(h) + b'\0\x02\x02\x44\x01\0'
    return g + b';'


def same_page_dcx(w, h, entries, complete):
    pcx = (b'\x0a\x05\x01\x08' + le16(0) * 2 + le16(w - 1) + le16(h - 1) + le16(72) * 2 +
           bytes(48) + b'\0\x01' + le16(w) + le16(1) + bytes(58))
    row = b''
    x = 0
    while x < w:
        n = min(63, w - x)
        row += bytes([0xC0 | n, 0])
        x += n
    pcx += row * (h if complete else 2)
    if complete:
        pcx += b'\x0c' + bytes(768)
    table = struct.pack('<I', 0x3ADE68B1) + struct.pack('<I', 4 + 4 * (entries + 1)) * entries
    return table + struct.pack('<I', 0) + pcx


def png_header(w, h):
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(b'\0' * 100)) + chunk(b'IEND', b''))


def jbig2_pages(pages, w=64, h=64):
    """A sequential JBIG2 file of `pages` empty pages (page information and
    end of page segments, no regions)."""
    out = [b'\x97JB2\r\n\x1a\n\x01' + struct.pack('>I', pages)]
    number = 0
    for page in range(1, pages + 1):
        info = struct.pack('>IIIIBH', w, h, 0, 0, 0, 0)
        out.append(struct.pack('>IBBII', number, 0x40 | 48, 0, page, len(info)) + info)
        out.append(struct.pack('>IBBII', number + 1, 0x40 | 49, 0, page, 0))
        number += 2
    out.append(struct.pack('>IBBBI', number, 51, 0, 0, 0))
    return b''.join(out)


def run(rsimg, path, errfile, extra=()):
    """Exit code, seconds and peak resident KB of one `rsimg check`."""
    start = time.monotonic()
    with open(errfile, 'wb') as err:
        p = subprocess.Popen([rsimg, 'check', *extra, path], stdout=subprocess.DEVNULL,
                             stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, time.monotonic() - start, usage.ru_maxrss


def main():
    rsimg = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix='bombs-')
    os.makedirs(work, exist_ok=True)
    bombs = [
        ('dcx 1023 entries, one cut 4096x4096 page', 'cut.dcx',
         lambda: same_page_dcx(4096, 4096, 1023, False)),
        ('dcx 1023 entries, one whole 4096x4096 page', 'whole.dcx',
         lambda: same_page_dcx(4096, 4096, 1023, True)),
        ('gif 50 frames on a 4096x4096 screen', 'f50.gif', lambda: screen_gif(4096, 4096, 50)),
        ('gif 200 frames on a 4096x4096 screen', 'f200.gif', lambda: screen_gif(4096, 4096, 200)),
        ('png header 16384x16383 RGBA', 'header.png', lambda: png_header(16384, 16383)),
        ('jbig2 100000 empty pages', 'pages.jb2', lambda: jbig2_pages(100000)),
        ('jbig2 100000 empty pages, --max-pages 100000', 'pages.jb2',
         lambda: jbig2_pages(100000), ['--max-pages', '100000']),
        ('jbig2 400000 empty pages, --max-pages 400000', 'pages4.jb2',
         lambda: jbig2_pages(400000), ['--max-pages', '400000']),
    ]
    print('%-46s %9s %4s %8s %10s %6s  %s' % ('file', 'bytes', 'exit', 'seconds', 'peak KB',
                                             'ratio', 'first message'))
    for label, name, make, *extra in bombs:
        path = os.path.join(work, name)
        data = make()
        with open(path, 'wb') as f:
            f.write(data)
        size = len(data)
        del data  # a child forked now starts from a small parent
        errfile = path + '.err'
        code, seconds, peak = run(rsimg, path, errfile, *extra)
        with open(errfile, errors='replace') as f:
            first = f.read().splitlines()
        print('%-46s %9d %4d %8.2f %10d %6.2f  %s' % (label, size, code, seconds, peak,
                                                    peak / BUDGET_KB,
                                                    first[0][:90] if first else ''))


if __name__ == '__main__':
    main()
