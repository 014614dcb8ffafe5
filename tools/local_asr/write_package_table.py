#!/usr/bin/env python3
"""Writes the on-device model package table (QUORVEL_LOCAL_MODEL_TABLE) from a folder of downloaded
package files, for whoever packages the program:

  tools/local_asr/write_package_table.py --model-source URL --archive-source URL FOLDER > table.json
  cmake --preset ci -DQUORVEL_LOCAL_MODEL_TABLE=$PWD/table.json

FOLDER holds the five files fetched from the model source (the pinned revision of the model
repository) and the punctuation archive as "punct.tar.bz2". The sixth row, "model.int8.onnx", is
taken from inside the archive the way the program extracts it: the first regular entry whose last
path component has that name. Each row gets the file's size and SHA-256 digest; the two addresses
are written as given (the program fetches "<model source>/<name>?download=true" and the archive
source as it stands). Python 3 standard library only.
"""

import argparse
import hashlib
import json
import os
import sys
import tarfile

# The recogniser's fixed order: the order of every check.
DOWNLOADED = [
    "encoder-epoch-99-avg-1.int8.onnx",
    "decoder-epoch-99-avg-1.onnx",
    "joiner-epoch-99-avg-1.int8.onnx",
    "tokens.txt",
    "bpe.vocab",
]
PUNCTUATION = "model.int8.onnx"
ARCHIVE = "punct.tar.bz2"
BLOCK = 65536


class TableError(Exception):
    pass


def digest_of(stream):
    sha = hashlib.sha256()
    size = 0
    while True:
        block = stream.read(BLOCK)
        if not block:
            return size, sha.hexdigest()
        size += len(block)
        sha.update(block)


def row_for_file(folder, name):
    path = os.path.join(folder, name)
    if os.path.islink(path) or not os.path.isfile(path):
        raise TableError(f"{path}: not a regular file")
    with open(path, "rb") as stream:
        size, sha256 = digest_of(stream)
    return {"name": name, "size": size, "sha256": sha256}


def punctuation_row(archive_path):
    try:
        with tarfile.open(archive_path, "r:bz2") as archive:
            for entry in archive:
                if entry.isfile() and entry.name.rstrip("/").split("/")[-1] == PUNCTUATION:
                    size, sha256 = digest_of(archive.extractfile(entry))
                    return {"name": PUNCTUATION, "size": size, "sha256": sha256}
    except (tarfile.TarError, OSError, EOFError) as error:
        raise TableError(f"{archive_path}: not a readable bzip2 tar archive ({error})") from error
    raise TableError(f"{archive_path}: holds no {PUNCTUATION}")


def checked_source(value, what):
    if not value.startswith("https://"):
        raise TableError(f"the {what} must be an https address")
    if any(c in value for c in "\"\\") or any(ord(c) < 0x21 or ord(c) == 0x7F for c in value):
        raise TableError(f"the {what} holds a quote, a backslash, a space or a control character")
    return value


def table_for(folder, model_source, archive_source):
    model_source = checked_source(model_source, "model source").rstrip("/")
    archive_source = checked_source(archive_source, "archive source")
    files = [row_for_file(folder, name) for name in DOWNLOADED]
    archive = row_for_file(folder, ARCHIVE)
    files.append(punctuation_row(os.path.join(folder, ARCHIVE)))
    return {
        "description": "The published on-device model package: the size and SHA-256 digest of each file "
        "and the two download sources. Written by tools/local_asr/write_package_table.py.",
        "modelSource": model_source,
        "archiveSource": archive_source,
        "files": files,
        "archive": archive,
    }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model-source", required=True, help="base address of the model repository at one revision")
    parser.add_argument("--archive-source", required=True, help="full address of the punctuation archive")
    parser.add_argument("--output", "-o", help="the table file to write (default: standard output)")
    parser.add_argument("folder", help="folder holding the five model files and punct.tar.bz2")
    args = parser.parse_args(argv)
    try:
        table = table_for(args.folder, args.model_source, args.archive_source)
    except TableError as error:
        print(f"write_package_table: {error}", file=sys.stderr)
        return 1
    text = json.dumps(table, indent=2) + "\n"
    if args.output:
        with open(args.output, "w", encoding="utf-8") as out:
            out.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
