#!/usr/bin/python3
"""Checks a reply envelope against a JSON Schema of this folder.

Usage: validate.py SCHEMA.json 'JSON'. References between the schemas
("task_entry.json#/...") resolve in this folder. Exit 0 when the reply
matches; else the first error on standard output and exit 1.
"""
import json
import os
import sys

import jsonschema

folder = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(folder, sys.argv[1]), encoding="utf-8") as f:
    schema = json.load(f)
resolver = jsonschema.RefResolver(base_uri="file://" + folder + "/", referrer=schema)
validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
errors = sorted(validator.iter_errors(json.loads(sys.argv[2])), key=lambda e: list(e.path))
if errors:
    error = errors[0]
    print("/".join(str(p) for p in error.path) + ": " + error.message)
    sys.exit(1)
