#!/usr/bin/python3
"""Checks a reply envelope of webapi-call against one schema of a schema file.

usage: check_reply.py SCHEMA_FILE NAME REPLY_FILE
The schema file holds {"$defs": {NAME: schema, ...}}; exit 0 when the reply
is valid, 1 (with the reason on standard output) when not.
"""
import json
import sys

import jsonschema


def main():
    schema_file, name, reply_file = sys.argv[1:4]
    with open(schema_file, encoding="utf-8") as f:
        schemas = json.load(f)
    with open(reply_file, encoding="utf-8") as f:
        reply = json.load(f)
    if name not in schemas["$defs"]:
        print("no schema", name)
        return 1
    schema = dict(schemas)
    schema["$ref"] = "#/$defs/" + name
    try:
        jsonschema.validate(reply, schema, cls=jsonschema.Draft202012Validator)
    except jsonschema.ValidationError as error:
        print(error.message, "at", list(error.absolute_path))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
