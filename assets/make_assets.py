#!/usr/bin/env python3
"""Makes the files that ship beside the program: the empty zip template, the hand pointer
shown over the buttons and the pointer shown while a row of the list is dragged.

Usage: make_assets.py OUTPUT_FOLDER
"""
import os
import struct
import sys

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
    # End of central directory record with no entries.
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0)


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


if __name__ == "__main__":
    main()
