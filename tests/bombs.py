"""Small files that cost a decoder far more than their size: generators for
the tests, which build them at sizes just past a limit, and, run as a
script, the full-size ones for measuring:

    python3 tests/bombs.py DIR

writes one dataset of one sample per bomb under DIR (DIR/progressive,
DIR/png, DIR/scans, DIR/annotation), and a sparse 3 GB image (DIR/sparse-image)."""
import pathlib
import struct
import sys
import zlib


def segment(marker, payload):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload


def grey_jpeg_head(frame_marker, width, height, ac_symbol):
    """Start, tables and frame header of a grey JPEG whose Huffman tables
    have one code each, "0": DC difference 0, and `ac_symbol`."""
    quantization = segment(0xDB, b"\x00" + b"\x01" * 64)
    frame = segment(frame_marker, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    one_code = b"\x01" + b"\x00" * 15
    tables = segment(0xC4, b"\x00" + one_code + b"\x00" + b"\x10" + one_code + ac_symbol)
    return b"\xff\xd8" + quantization + frame + tables


def grey_progressive_jpeg(width, height, ac_scans=0):
    """A grey progressive JPEG whose every block is flat: a DC scan of one
    bit a block, then `ac_scans` AC scans that each end every block at once
    (runs of 16384 end-of-blocks). Valid, as small as the format allows, and
    costing the decoder a pass over all its blocks for each scan."""
    blocks = -(-width // 8) * -(-height // 8)
    # The AC code: a run of 2^14 end-of-blocks.
    data = grey_jpeg_head(0xC2, width, height, b"\xe0")
    data += segment(0xDA, b"\x01\x01\x00\x00\x00\x00") + bytes(-(-blocks // 8))
    if ac_scans:
        # Each run: the code "0" and 14 extra bits of 0, 15 bits in all.
        runs, rest = divmod(blocks, 16384)
        assert rest == 0, "the block count must be a multiple of 16384"
        ac_scan = segment(0xDA, b"\x01\x01\x00\x01\x3f\x00") + bytes(-(-runs * 15 // 8))
        data += ac_scan * ac_scans
    return data + b"\xff\xd9"


def grey_baseline_jpeg(width, height):
    """A grey baseline JPEG whose every block is flat: two bits a block (a
    DC difference of 0 and an end of block), the least the format allows."""
    blocks = -(-width // 8) * -(-height // 8)
    scan = segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + bytes(-(-blocks // 4))
    return grey_jpeg_head(0xC0, width, height, b"\x00") + scan + b"\xff\xd9"


def png_chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload)))


def blank_png(width, height, bit_depth=8):
    """A valid grey PNG of zeros, compressed as far as deflate goes."""
    row = bytes(1 + -(-width * bit_depth // 8))
    compressor = zlib.compressobj(9)
    pieces = [compressor.compress(row) for _ in range(height)]
    pieces.append(compressor.flush())
    header = struct.pack(">IIBBBBB", width, height, bit_depth, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", b"".join(pieces)) + png_chunk(b"IEND", b""))


def grey_tiff(width, height, compression=8, counts=(0,), data=b"\x78\x9c" + bytes(80)):
    """A little-endian grey TIFF of one strip per entry of `counts` (each
    its StripByteCounts, all starting where `data` does), `compression` 8
    (deflate) or 1 (none)."""
    entries = [(256, 4, [width]), (257, 4, [height]), (258, 3, [8]), (259, 3, [compression]),
               (262, 3, [1]), (273, 4, None), (277, 3, [1]),
               (278, 4, [-(-height // len(counts))]), (279, 4, list(counts))]
    directory_bytes = 2 + 12 * len(entries) + 4
    arrays_at = 8 + directory_bytes
    arrays = b""
    many = len(counts) > 1
    data_at = arrays_at + (8 * len(counts) if many else 0)
    ifd = struct.pack("<H", len(entries))
    for tag, kind, values in entries:
        if values is None:
            values = [data_at] * len(counts)
        if len(values) > 1:
            ifd += struct.pack("<HHII", tag, kind, len(values), arrays_at + len(arrays))
            arrays += struct.pack(f"<{len(values)}I", *values)
        elif kind == 3:
            ifd += struct.pack("<HHIHH", tag, kind, 1, values[0], 0)
        else:
            ifd += struct.pack("<HHII", tag, kind, 1, values[0])
    ifd += struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd + arrays + data


def rle8_bmp(width, height, codes):
    """An 8-bit run-length BMP of `codes`, bottom up, with a grey palette."""
    palette = b"".join(bytes([i, i, i, 0]) for i in range(256))
    offset = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(codes), 2835, 2835, 256, 0)
    return (b"BM" + struct.pack("<IHHI", offset + len(codes), 0, 0, offset) + info + palette +
            codes)


def sparse_file(path, size, start=b""):
    """`start`, then zeros up to `size` bytes, taking no disk space."""
    with open(path, "wb") as f:
        f.write(start)
        f.truncate(size)


def one_sample_dataset(root, image=None, annotation_size=None):
    """A dataset of the one sample s0: `image` as its image (or a tiny valid
    JPEG) and an annotation, sparse and of `annotation_size` bytes if given."""
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    (root / "JPEGImages" / "s0.jpg").write_bytes(image or grey_progressive_jpeg(16, 16))
    annotation = root / "Annotations" / "s0.xml"
    text = b"<annotation><size><width>16</width><height>16</height></size></annotation>"
    if annotation_size is None:
        annotation.write_bytes(text)
    else:
        sparse_file(annotation, annotation_size, b"<annotation>")
    return root


def main(directory):
    out = pathlib.Path(directory)
    one_sample_dataset(out / "progressive", grey_progressive_jpeg(32768, 32768))
    one_sample_dataset(out / "png", blank_png(32000, 32000))
    one_sample_dataset(out / "scans", grey_progressive_jpeg(16384, 16384, ac_scans=882))
    one_sample_dataset(out / "annotation", annotation_size=1900 * 1000 * 1000)
    one_sample_dataset(out / "sparse-image")
    sparse_file(out / "sparse-image" / "JPEGImages" / "s0.jpg", 3 * 1000 ** 3)
    for path in sorted(out.rglob("*.*")):
        print(f"{path}: {path.stat().st_size} bytes")


if __name__ == "__main__":
    main(sys.argv[1])
