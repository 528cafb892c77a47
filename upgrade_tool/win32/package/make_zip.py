"""The zip of the Windows delivery: the programs and the instructions in one folder
schemalift_v10-<version>-win32/, and the instructions as Notepad takes them.

    make_zip.py --version V --instructions SRC --instructions-out TXT --out ZIP PROGRAM.exe...

The instructions (UTF-8 source, @VERSION@ replaced) are written as UTF-8 with a byte-order
mark and CR LF line ends. Names in the zip: Windows' own zip folder reads a name without the
UTF-8 flag in the system's OEM code page, which is 936 on a Chinese Windows, and Windows 7 knows
no UTF-8 flag; so every name is written in code page 936 without that flag, with the Info-ZIP
Unicode Path field (0x7075) holding the UTF-8 name for the tools that read it (7-Zip, unzip).
Times are the files' own, so the zip of the same files is the same zip."""
import argparse
import os
import struct
import time
import zlib


def dos_time(path):
    t = time.localtime(max(os.path.getmtime(path), 315532800))  # 1980, the format's first year
    return ((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2),
            ((t.tm_year - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday)


def write_zip(out, entries):
    """entries: (name in the zip, path of the file)."""
    central, offset = [], 0
    with open(out + ".new", "wb") as f:
        for name, path in entries:
            with open(path, "rb") as src:
                data = src.read()
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed = packer.compress(data) + packer.flush()
            crc = zlib.crc32(data)
            local_name = name.encode("gbk")
            utf8 = name.encode("utf-8")
            extra = b"" if utf8 == local_name else \
                struct.pack("<HHBI", 0x7075, 5 + len(utf8), 1, zlib.crc32(local_name)) + utf8
            mtime, mdate = dos_time(path)
            fields = struct.pack("<HHHHHIIIHH", 20, 0, 8, mtime, mdate, crc, len(packed), len(data),
                                 len(local_name), len(extra))
            f.write(b"PK\x03\x04" + fields + local_name + extra + packed)
            # Made by MS-DOS (FAT attributes), the archive attribute.
            central.append(b"PK\x01\x02" + struct.pack("<H", 20) + fields +
                           struct.pack("<HHHII", 0, 0, 0, 0x20, offset) + local_name + extra)
            offset += 30 + len(local_name) + len(extra) + len(packed)
        directory = b"".join(central)
        f.write(directory)
        f.write(b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(central), len(central), len(directory),
                                             offset, 0))
    os.replace(out + ".new", out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--instructions", required=True)
    ap.add_argument("--instructions-out", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("programs", nargs="+")
    a = ap.parse_args()
    with open(a.instructions, encoding="utf-8") as f:
        text = f.read().replace("@VERSION@", a.version)
    os.makedirs(os.path.dirname(os.path.abspath(a.instructions_out)), exist_ok=True)
    with open(a.instructions_out, "wb") as f:
        f.write(b"\xef\xbb\xbf" + text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8"))
    folder = f"schemalift_v10-{a.version}-win32/"
    entries = [(folder + os.path.basename(p), p) for p in a.programs + [a.instructions_out]]
    write_zip(a.out, entries)


if __name__ == "__main__":
    main()
