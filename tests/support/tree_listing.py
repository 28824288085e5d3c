#!/usr/bin/env python3
"""Prints a tree as one line per entry, everything Linux keeps about it, in
an order and form that two copies of one tree share: type, rights, owner,
size, times to the nanosecond, device numbers, link target, hard-link group,
extended attributes (ACLs among them) and a digest of a file's bytes. Every
entry is looked at before any file is read, since reading moves access
times; a directory's access time is left out. Usage: tree_listing.py ROOT [--no-atime]"""
import hashlib
import os
import stat
import sys


def main():
    root = sys.argv[1]
    with_atime = "--no-atime" not in sys.argv
    entries = [""]
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            entries.append(os.path.relpath(os.path.join(directory, name), root))
    entries = sorted(e for e in entries if e != "lost+found" and not e.startswith("lost+found/"))
    facts = {}
    first_of_inode = {}
    for rel in entries:
        path = os.path.join(root, rel) if rel else root
        st = os.lstat(path)
        key = (st.st_dev, st.st_ino)
        link_group = ""
        if not stat.S_ISDIR(st.st_mode) and st.st_nlink > 1:
            link_group = first_of_inode.setdefault(key, rel)
        line = [
            rel or ".",
            stat.filemode(st.st_mode),
            "%o" % stat.S_IMODE(st.st_mode),
            "%d:%d" % (st.st_uid, st.st_gid),
            "size=%d" % (st.st_size if not stat.S_ISDIR(st.st_mode) else 0),
            "mtime=%d" % st.st_mtime_ns,
        ]
        # Listing a directory moves its access time; so does following a link.
        if with_atime and not stat.S_ISLNK(st.st_mode) and not stat.S_ISDIR(st.st_mode):
            line.append("atime=%d" % st.st_atime_ns)
        if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            line.append("dev=%d,%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)))
        if stat.S_ISLNK(st.st_mode):
            line.append("-> " + os.readlink(path))
        if link_group:
            line.append("links=" + link_group)
        try:
            names = sorted(os.listxattr(path, follow_symlinks=False))
        except OSError:
            names = []
        for n in names:
            line.append("%s=%s" % (n, os.getxattr(path, n, follow_symlinks=False).hex()))
        facts[rel] = (line, st)
    for rel in entries:
        line, st = facts[rel]
        if stat.S_ISREG(st.st_mode):
            with open(os.path.join(root, rel), "rb") as f:
                line.append("sha256=" + hashlib.sha256(f.read()).hexdigest())
        print(" ".join(line))


main()
