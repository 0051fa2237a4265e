"""Prints every frame of a GIF as Pillow composites it for display.

Usage: /usr/bin/python3 gif_composite.py FILE...

Output lines, per file:
  gif INDEX                     the file's place in the arguments, from 0
  frame DURATION_MS HEX_RGBA    one per frame, the whole canvas, row by row

Exit status 77: Pillow is missing.
"""
import sys

try:
    from PIL import Image
except ImportError:
    print("Pillow (python3-pil) is not installed", file=sys.stderr)
    sys.exit(77)


def main(paths):
    for number, path in enumerate(paths):
        print("gif %d" % number)
        image = Image.open(path)
        for index in range(getattr(image, "n_frames", 1)):
            image.seek(index)
            rgba = image.convert("RGBA")
            print("frame %d %s" % (image.info.get("duration", 0), rgba.tobytes().hex()))


if __name__ == "__main__":
    main(sys.argv[1:])
