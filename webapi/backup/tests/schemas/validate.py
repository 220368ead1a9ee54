#!/usr/bin/python3
"""Checks a reply envelope against a JSON Schema of this folder.

Usage: validate.py SCHEMA.json 'JSON'. References between the schemas
("task_entry.json#/...") resolve in this folder. Exit 0 when the reply
matches; else the first error on standard output and exit 1.

validate.py --serve: one request per line on standard input, a JSON array
[SCHEMA.json, 'JSON']; one line per request on standard output, empty when
the reply matches, else the first error.
"""
import json
import os
import sys

import jsonschema

folder = os.path.dirname(os.path.abspath(__file__))
validators = {}  # by schema file, made at its first use


def first_error(schema_name, text):
    validator = validators.get(schema_name)
    if validator is None:
        with open(os.path.join(folder, schema_name), encoding="utf-8") as f:
            schema = json.load(f)
        resolver = jsonschema.RefResolver(base_uri="file://" + folder + "/", referrer=schema)
        validator = validators[schema_name] = jsonschema.Draft202012Validator(
            schema, resolver=resolver)
    try:
        reply = json.loads(text)
    except ValueError as error:
        return "not JSON: " + str(error)
    errors = sorted(validator.iter_errors(reply), key=lambda e: list(e.path))
    if not errors:
        return ""
    error = errors[0]
    return "/".join(str(p) for p in error.path) + ": " + error.message


if sys.argv[1] == "--serve":
    for line in sys.stdin:
        schema_name, text = json.loads(line)
        print(first_error(schema_name, text).replace("\n", " "), flush=True)
else:
    error = first_error(sys.argv[1], sys.argv[2])
    if error:
        print(error)
        sys.exit(1)
