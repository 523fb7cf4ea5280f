#!/usr/bin/env python3
"""Makes the files that ship beside the program: the empty zip template, the hand pointer
shown over the buttons, the pointer shown while a row of the list is dragged, and the
sample archives of the "Samples" folder.

Usage: make_assets.py OUTPUT_FOLDER
"""
import io
import os
import struct
import sys
import zipfile

# '#' outline, '.' fill, ' ' transparent. Drawn for this program.
HAND = """
     ##
    #..#
    #..#
    #..#
    #..#
    #..###
    #..#..###
    #..#..#..##
    #..#..#..#.#
 ## #........#
#..##........#
#...#........#
 #...........#
  #..........#
  #.........#
   #........#
    #.......#
    #......#
     #.....#
     #######
"""

DRAG = """
        ##
       #..#
      #....#
     #......#
    ####..####
       #..#
  ##   #..#   ##
 #.#   #..#   #.#
#..#####..#####..#
#................#
#..#####..#####..#
 #.#   #..#   #.#
  ##   #..#   ##
       #..#
    ####..####
     #......#
      #....#
       #..#
        ##
"""


def icon_image(art, size=32):
    rows = art.strip("\n").split("\n")
    pixels = []  # top-down rows of BGRA
    mask = []
    for y in range(size):
        line = rows[y] if y < len(rows) else ""
        prow, mrow = b"", 0
        for x in range(size):
            ch = line[x] if x < len(line) else " "
            if ch == "#":
                prow += bytes((0, 0, 0, 255))
            elif ch == ".":
                prow += bytes((255, 255, 255, 255))
            else:
                prow += bytes((0, 0, 0, 0))
                mrow |= 1 << (size - 1 - x)
        pixels.append(prow)
        mask.append(struct.pack(">I", mrow))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(reversed(pixels)) + b"".join(reversed(mask))


def icon_file(art, kind, hot=(0, 0)):
    image = icon_image(art)
    planes_or_x, bpp_or_y = (1, 32) if kind == 1 else hot
    head = struct.pack("<HHH", 0, kind, 1)
    entry = struct.pack("<BBBBHHII", 32, 32, 0, 0, planes_or_x, bpp_or_y, len(image), 22)
    return head + entry + image


def empty_zip():
    # An archive without entries: its end record alone, as zipfile writes it.
    out = io.BytesIO()
    zipfile.ZipFile(out, "w").close()
    return out.getvalue()


# The sample archives share file names (some inside folders of the archive), so a join of
# all of them shows the archive unpacked last winning for each shared name.
SAMPLE_DATE = (2021, 8, 31, 12, 0, 0)
SAMPLES = {
    "Sample1.zip": [
        ("readme.txt", "This readme.txt comes from Sample1.zip.\r\n"),
        ("colors.csv", "name,red,green,blue\r\nwhite,255,255,255\r\n"),
        ("docs/guide.txt", "Guide, first edition (Sample1.zip).\r\n"),
    ],
    "Sample2.zip": [
        ("readme.txt", "This readme.txt comes from Sample2.zip.\r\n"),
        ("numbers.csv", "n,square\r\n1,1\r\n2,4\r\n3,9\r\n"),
        ("docs/guide.txt", "Guide, second edition (Sample2.zip).\r\n"),
    ],
    "Sample3.zip": [
        ("readme.txt", "This readme.txt comes from Sample3.zip.\r\n"),
        ("tables/colors.csv", "name,red,green,blue\r\nblack,0,0,0\r\n"),
        ("poems/autumn.txt", "Leaves on the water,\r\none archive over another.\r\n"),
    ],
}


def sample_zip(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, text in entries:
            info = zipfile.ZipInfo(name, date_time=SAMPLE_DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0
            info.external_attr = 0x20  # archive bit
            archive.writestr(info, text.encode("ascii"))
    return buffer.getvalue()


def write(folder, name, data):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    folder = sys.argv[1]
    write(folder, "blank.zip", empty_zip())
    write(folder, "HAND-M.CUR", icon_file(HAND, 2, hot=(5, 1)))
    write(folder, "drag.ico", icon_file(DRAG, 1))
    for name, entries in SAMPLES.items():
        write(folder, os.path.join("Samples", name), sample_zip(entries))


if __name__ == "__main__":
    main()
