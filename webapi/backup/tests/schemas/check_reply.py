#!/usr/bin/python3
"""Checks a reply envelope of webapi-call against one schema of a schema file.

usage: check_reply.py SCHEMA_FILE NAME REPLY_FILE
The schema file holds {"$defs": {NAME: schema, ...}}; exit 0 when the reply
is valid, 1 (with the reason on standard output) when not.

check_reply.py --serve SCHEMA_FILE: one request per line on standard input,
a JSON array [NAME, REPLY_FILE]; one line per request on standard output,
empty when the reply is valid, else the reason.
"""
import json
import sys

import jsonschema


# A validator per schema name, its schema checked once: checking the schema
# costs twenty times the validation of a reply.
validators = {}


def reason(schemas, name, reply_file):
    with open(reply_file, encoding="utf-8") as f:
        reply = json.load(f)
    if name not in schemas["$defs"]:
        return "no schema " + name
    if name not in validators:
        schema = dict(schemas)
        schema["$ref"] = "#/$defs/" + name
        jsonschema.Draft202012Validator.check_schema(schema)
        validators[name] = jsonschema.Draft202012Validator(schema)
    # What jsonschema.validate raises: the best match of the errors.
    error = jsonschema.exceptions.best_match(validators[name].iter_errors(reply))
    if error is not None:
        return error.message + " at " + str(list(error.absolute_path))
    return ""


def main():
    serve = sys.argv[1] == "--serve"
    schema_file = sys.argv[2] if serve else sys.argv[1]
    with open(schema_file, encoding="utf-8") as f:
        schemas = json.load(f)
    if serve:
        for line in sys.stdin:
            name, reply_file = json.loads(line)
            print(reason(schemas, name, reply_file).replace("\n", " "), flush=True)
        return 0
    why = reason(schemas, sys.argv[2], sys.argv[3])
    if why:
        print(why)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
