# The aimed swapper of bench/folder_swap_race.sh: the moment the scanned file
# is opened (inotify), its folder is swapped for the stand-in; the moment the
# stand-in's file is opened, or 5 ms later, the folder is put back. Ends on
# SIGTERM, with the folder put back.
# Usage: folder_swap_racer.py WORK folder|link NAME
import ctypes, os, select, signal, struct, sys, time


def stop(*_):
    raise KeyboardInterrupt


signal.signal(signal.SIGTERM, stop)
libc = ctypes.CDLL("libc.so.6", use_errno=True)
IN_OPEN = 0x20
work, standin, name = sys.argv[1], sys.argv[2], sys.argv[3]
src = os.path.join(work, "source", "daten")
away = os.path.join(work, "away")
inside = os.path.join(work, "standin") if standin == "folder" else os.path.join(work, "outside")
fd = libc.inotify_init1(os.O_NONBLOCK)
real = libc.inotify_add_watch(fd, os.path.join(src, name).encode(), IN_OPEN)
other = libc.inotify_add_watch(fd, os.path.join(inside, name).encode(), IN_OPEN)
swapped = False
since = 0.0
swaps = 0
def swap_in():
    os.rename(src, away)
    if standin == "folder": os.rename(inside, src)
    else: os.symlink(inside, src)
def swap_back():
    if standin == "folder": os.rename(src, inside)
    else: os.unlink(src)
    os.rename(away, src)
open(os.path.join(work, "racer.ready"), "w").close()
try:
    while True:
        r, _, _ = select.select([fd], [], [], 0.002)
        events = []
        if r:
            data = os.read(fd, 65536)
            i = 0
            while i < len(data):
                wd, mask, cookie, length = struct.unpack_from("iIII", data, i)
                events.append(wd)
                i += 16 + length
        for wd in events:
            if wd == real and not swapped:
                swap_in(); swapped = True; since = time.monotonic(); swaps += 1
            elif wd == other and swapped:
                swap_back(); swapped = False
        if swapped and time.monotonic() - since > 0.005:
            swap_back(); swapped = False
except KeyboardInterrupt:
    pass
finally:
    if swapped: swap_back()
    sys.stderr.write(f"swaps {swaps}\n")
