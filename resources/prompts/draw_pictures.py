#!/usr/bin/env python3
"""Draws the key and mouse pictures of this folder: a key cap with its label
in a 5x7 pixel font, or a mouse with the button lit. Run it from anywhere;
it rewrites the PNG files beside itself."""

import os
import struct
import zlib

SIZE = 48

FONT = {
    'A': ".###.#...##...#######...##...##...#", 'B': "####.#...#####.#...##...##...#####.",
    'C': ".#####....#....#....#....#.....####", 'D': "####.#...##...##...##...##...#####.",
    'E': "######....####.#....#....#....#####", 'F': "######....####.#....#....#....#....",
    'G': ".#####....#..###...##...##...#.####", 'H': "#...##...#######...##...##...##...#",
    'I': "#####..#....#....#....#....#..#####", 'J': "..###...#....#....#.#..#.#..#..##..",
    'K': "#...##..#.###..#..#.#...##...##...#", 'L': "#....#....#....#....#....#....#####",
    'M': "#...###.###.#.##...##...##...##...#", 'N': "#...###..##.#.##..###...##...##...#",
    'O': ".###.#...##...##...##...##...#.###.", 'P': "####.#...##...#####.#....#....#....",
    'Q': ".###.#...##...##...##.#.##..#..##.#", 'R': "####.#...##...#####.#..#.#...##...#",
    'S': ".#####....#.....###.....#....#####.", 'T': "#####..#....#....#....#....#....#..",
    'U': "#...##...##...##...##...##...#.###.", 'V': "#...##...##...##...#.#.#..#.#...#..",
    'W': "#...##...##...##...##.#.###.###...#", 'X': "#...#.#.#...#...#.#.#...##...##...#",
    'Y': "#...#.#.#...#....#....#....#....#..", 'Z': "#####....#...#...#...#...#....#####",
    '0': ".###.#..###.#.###..##...##...#.###.", '1': "..#...##....#....#....#....#...###.",
    '2': ".###.#...#....#...#...#...#...#####", '3': "####.....#....#.###.....#....#####.",
    '4': "...#...##..#.#.#..#.#####...#....#.", '5': "######....####.....#....##...#.###.",
    '6': ".###.#....####.#...##...##...#.###.", '7': "#####....#...#...#...#....#....#...",
    '8': ".###.#...##...#.###.#...##...#.###.", '9': ".###.#...##...#.####....#....#.###.",
    '-': "...............#####...............", '=': "..........#####.....#####..........",
    '[': ".###..#....#....#....#....#....###.", ']': ".###....#....#....#....#....#..###.",
    '\\': "#....#.....#.....#.....#.....#....#", ';': "......##...##........##...##...#...",
    "'": "..#....#...#.......................", '~': "...........#.#.#.#.#...............",
    ',': ".....................##...##...#...", '.': ".........................##...##...",
    '/': "....#....#...#...#...#...#....#....", '+': ".......#....#..#####..#....#.......",
    '?': ".###.#...#....#...#...#.......#....", ' ': "...................................",
}

KEYS = {
    'keyboard_return': 'ENT', 'keyboard_escape': 'ESC', 'keyboard_backspace_icon': 'BKSP',
    'keyboard_tab_icon': 'TAB', 'keyboard_space_icon': 'SPACE', 'keyboard_minus': '-',
    'keyboard_equals': '=', 'keyboard_bracket_open': '[', 'keyboard_bracket_close': ']',
    'keyboard_slash_back': '\\', 'keyboard_semicolon': ';', 'keyboard_apostrophe': "'",
    'keyboard_tilde': '~', 'keyboard_comma': ',', 'keyboard_period': '.',
    'keyboard_slash_forward': '/', 'keyboard_capslock_icon': 'CAPS', 'keyboard_printscreen': 'PRT',
    'keyboard_scroll_lock': 'SCR', 'keyboard_pause': 'PSE', 'keyboard_insert': 'INS',
    'keyboard_home': 'HOME', 'keyboard_page_up': 'PGUP', 'keyboard_delete': 'DEL',
    'keyboard_end': 'END', 'keyboard_page_down': 'PGDN', 'keyboard_numlock': 'NUM',
    'keyboard_numpad_plus': '+', 'keyboard_ctrl': 'CTRL', 'keyboard_shift_icon': 'SHFT',
    'keyboard_alt': 'ALT', 'keyboard_any': '?',
}
for c in 'abcdefghijklmnopqrstuvwxyz0123456789':
    KEYS['keyboard_' + c] = c.upper()
for n in range(1, 13):
    KEYS['keyboard_f%d' % n] = 'F%d' % n
ARROWS = {'keyboard_arrow_up': (0, -1), 'keyboard_arrow_down': (0, 1),
          'keyboard_arrow_left': (-1, 0), 'keyboard_arrow_right': (1, 0)}
MICE = {'mouse_left': 'left', 'mouse_right': 'right', 'mouse_scroll': 'wheel',
        'mouse_side_back': 'back', 'mouse_side_forward': 'forward',
        'mouse_scroll_up': 'up', 'mouse_scroll_down': 'down'}

CAP = (236, 236, 240, 255)
EDGE = (120, 122, 132, 255)
INK = (30, 30, 36, 255)
LIT = (232, 160, 40, 255)


def blank():
    return [[(0, 0, 0, 0)] * SIZE for _ in range(SIZE)]


def rounded(img, x0, y0, x1, y1, r, colour):
    for y in range(y0, y1):
        for x in range(x0, x1):
            dx = max(x0 + r - x, 0, x - (x1 - 1 - r))
            dy = max(y0 + r - y, 0, y - (y1 - 1 - r))
            if dx * dx + dy * dy <= r * r:
                img[y][x] = colour


def key_cap(img):
    rounded(img, 2, 2, 46, 46, 8, EDGE)
    rounded(img, 5, 4, 43, 41, 6, CAP)


def label(img, text, cx, cy):
    scale = 4 if len(text) == 1 else 3 if len(text) == 2 else 2 if len(text) == 3 else 1
    width = (6 * len(text) - 1) * scale
    x = cx - width // 2
    y = cy - 7 * scale // 2
    for ch in text:
        rows = FONT[ch]
        assert len(rows) == 35, ch
        for gy in range(7):
            for gx in range(5):
                if rows[gy * 5 + gx] == '#':
                    for sy in range(scale):
                        for sx in range(scale):
                            img[y + gy * scale + sy][x + gx * scale + sx] = INK
        x += 6 * scale


def arrow(img, d):
    dx, dy = d
    for t in range(-10, 11):
        for w in range(-2, 3):
            x, y = (24 + t * dx + w * dy, 22 + t * dy + w * dx)
            img[y][x] = INK
    for t in range(0, 8):
        for w in range(-t, t + 1):
            x = 24 + (10 - t) * dx + w * dy
            y = 22 + (10 - t) * dy + w * dx
            img[y][x] = INK


def mouse(img, which):
    rounded(img, 10, 3, 38, 45, 13, EDGE)
    rounded(img, 12, 5, 36, 43, 11, CAP)
    for y in range(5, 20):
        img[y][24] = EDGE
    for x in range(12, 36):
        img[20][x] = EDGE
    if which in ('left', 'right'):
        xs = range(13, 24) if which == 'left' else range(25, 36)
        for y in range(6, 20):
            for x in xs:
                if img[y][x] == CAP:
                    img[y][x] = LIT
    if which in ('wheel', 'up', 'down'):
        rounded(img, 21, 8, 28, 19, 3, LIT)
        if which != 'wheel':
            tip = 26 if which == 'up' else 38
            step = -1 if which == 'up' else 1
            for t in range(5):
                for x in range(24 - t, 25 + t):
                    img[tip + step * -t + (0 if which == 'up' else -8)][x] = INK
    if which in ('back', 'forward'):
        y0 = 26 if which == 'back' else 18
        for y in range(y0, y0 + 8):
            for x in range(10, 14):
                img[y][x] = LIT


def png(path, img):
    raw = b''.join(b'\0' + bytes(v for px in row for v in px) for row in img)
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0))
                + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, text in KEYS.items():
        img = blank()
        key_cap(img)
        label(img, text, 24, 22)
        png(os.path.join(here, name + '.png'), img)
    for name, d in ARROWS.items():
        img = blank()
        key_cap(img)
        arrow(img, d)
        png(os.path.join(here, name + '.png'), img)
    for name, which in MICE.items():
        img = blank()
        mouse(img, which)
        png(os.path.join(here, name + '.png'), img)


if __name__ == '__main__':
    main()
