"""Decodes a GIF with Pillow and prints what a test compares with.

Usage: /usr/bin/python3 gif_decode.py FILE

Output lines:
  screen WIDTH HEIGHT
  palette HEX              global colour table as Pillow reads it
  loop COUNT | loop none
  frame DELAY_MS TRANSPARENT|none WIDTH HEIGHT HEX_INDICES

Each frame is decoded by Pillow from a one-image GIF holding the colour
table, that frame's graphic control extension and its image data, so
disposal and transparency compositing cannot change its indices (and Pillow
reports a frame's transparency only for the first frame of a file). Exit status 77: Pillow is
missing.
"""
import io
import sys

try:
    from PIL import Image
except ImportError:
    print("Pillow (python3-pil) is not installed", file=sys.stderr)
    sys.exit(77)


def skip_sub_blocks(data, at):
    while data[at] != 0:
        at += data[at] + 1
    return at + 1


def image_blocks(data):
    """Yields each frame's graphic control extension and image, as bytes."""
    packed = data[10]
    at = 13 + (3 << ((packed & 7) + 1) if packed & 0x80 else 0)
    control = b""
    while data[at] != 0x3B:
        if data[at] == 0x21:
            end = skip_sub_blocks(data, at + 2)
            if data[at + 1] == 0xF9:
                control = data[at:end]
            at = end
        elif data[at] == 0x2C:
            start = at
            if data[at + 9] & 0x80:
                raise ValueError("unexpected local colour table")
            at = skip_sub_blocks(data, at + 11)
            yield control + data[start:at]
            control = b""
        else:
            raise ValueError("unexpected block 0x%02X at %d" % (data[at], at))


def main(path):
    data = open(path, "rb").read()
    packed = data[10]
    table_end = 13 + (3 << ((packed & 7) + 1))
    head = data[:table_end]

    full = Image.open(path)
    out = ["screen %d %d" % full.size]
    palette = full.getpalette() if full.mode == "P" else None
    out.append("palette " + (bytes(palette).hex() if palette else ""))
    loop = full.info.get("loop")
    out.append("loop " + ("none" if loop is None else str(loop)))

    frames = list(image_blocks(data))
    if getattr(full, "n_frames", 1) != len(frames):
        raise ValueError("Pillow counts %d frames, the blocks %d" % (full.n_frames, len(frames)))
    for frame in frames:
        single = Image.open(io.BytesIO(head + frame + b"\x3B"))
        single.load()
        transparent = single.info.get("transparency")
        out.append("frame %d %s %d %d %s" % (
            single.info.get("duration", 0),
            "none" if transparent is None else str(transparent),
            single.size[0], single.size[1], single.tobytes().hex()))
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
