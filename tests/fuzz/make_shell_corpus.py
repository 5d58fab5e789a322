#!/usr/bin/env python3
"""Writes the seed inputs of the server-list and TXT-record fuzz targets into
corpus/server_list and corpus/txt_record beside this script. Plain Python (plistlib)."""
import gzip
import os
import plistlib

HERE = os.path.dirname(os.path.abspath(__file__))
UID = plistlib.UID


def archive(objects, root=1):
    return plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": UID(root)},
                           "$objects": objects}, fmt=plistlib.FMT_BINARY)


def cls(name, base):
    return {"$classname": name, "$classes": [name, base, "NSObject"]}


def server_list(records):
    """A keyed archive of an array of dictionaries, laid out as an archiver does."""
    objs = ["$null", None]
    arr_cls = len(objs)
    objs.append(cls("NSMutableArray", "NSArray"))
    dict_cls = len(objs)
    objs.append(cls("NSMutableDictionary", "NSDictionary"))
    refs = []
    for rec in records:
        keys, values = [], []
        for k, v in rec.items():
            objs.append(k)
            keys.append(UID(len(objs) - 1))
            objs.append(v)
            values.append(UID(len(objs) - 1))
        objs.append({"NS.keys": keys, "NS.objects": values, "$class": UID(dict_cls)})
        refs.append(UID(len(objs) - 1))
    objs[1] = {"NS.objects": refs, "$class": UID(arr_cls)}
    return archive(objs)


def write(folder, name, data):
    os.makedirs(os.path.join(HERE, "corpus", folder), exist_ok=True)
    with open(os.path.join(HERE, "corpus", folder, name), "wb") as f:
        f.write(data)


def main():
    two = server_list([{"name": "Office", "address": "10.0.0.5", "port": 5901, "password": "", "quality": 6,
                        "isBonjour": False, "oldPublicKey": b"\x01" * 16},
                       {"name": "Lab", "address": "lab.example", "port": 5900, "sshEnabled": True}])
    write("server_list", "plain", b"\x00" + two)
    write("server_list", "gzip", b"\x00" + gzip.compress(two))
    write("server_list", "archive_only", b"\x01" + two)
    cycle = archive(["$null", {"NS.objects": [UID(1)], "$class": UID(2)}, cls("NSMutableArray", "NSArray")])
    write("server_list", "cycle", b"\x00" + cycle)
    foreign = archive(["$null", {"NS.objects": [UID(3)], "$class": UID(2)}, cls("NSMutableArray", "NSArray"),
                       {"NS.time": 1.0, "$class": UID(4)}, cls("NSDate", "NSObject")])
    write("server_list", "foreign_class", b"\x00" + foreign)

    def txt(items):
        out = b""
        for it in items:
            out += bytes([len(it)]) + it
        return out

    companion = txt([b"type=raveziruzaza", b"wayglyph=abc", b"externalPort=7000", b"externalAddress=studio.example",
                     b"os=mac", b"encrypted=yes", b"sshusername=ann", b"sshAddress=gw.example", b"sshPort=2222", b"a"])
    name = b"Studio (tessaryshare)"
    write("txt_record", "companion", bytes([len(name)]) + name + companion)
    write("txt_record", "plain", b"\x06Office" + b"\x00")
    write("txt_record", "windows", b"\x02PC" + txt([b"os=win10", b"x", b"=v"]))


if __name__ == "__main__":
    main()
