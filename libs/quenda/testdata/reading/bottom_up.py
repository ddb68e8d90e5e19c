#!/usr/bin/env python3
"""Writes bottom_up.pdf: one page whose text is drawn from the last line up to the first."""
import sys

LINES = [
    (72, 720, 16, "Lines drawn from the foot of the page"),
    (72, 690, 11, "This paragraph begins here, at the top of the page, and its"),
    (72, 676, 11, "sentences run on over several lines as a reader expects them to,"),
    (72, 662, 11, "yet the program that wrote this file drew its lines in the other"),
    (72, 648, 11, "order: the last line first and the first line at the very end."),
    (72, 620, 11, "A second paragraph follows the first one after a gap, and it"),
    (72, 606, 11, "ends the page with a short line."),
]


def content():
    ops = []
    for x, y, size, text in reversed(LINES):
        text = text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
        ops.append(f"BT /F1 {size} Tf {x} {y} Td ({text}) Tj ET")
    return "\n".join(ops).encode()


def pdf(stream):
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


with open(sys.argv[1] if len(sys.argv) > 1 else "bottom_up.pdf", "wb") as f:
    f.write(pdf(content()))
