# Validates JSON Lines on standard input against the tool's schema (the file named first):
# prints each line that does not follow it, with the reason, and exits 1 when any does not.
import json
import sys

import jsonschema

schema = json.load(open(sys.argv[1], encoding="utf-8"))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
faults = 0
text = sys.stdin.buffer.read().decode("utf-8")
if text and not text.endswith("\n"):
    print("the output does not end with a line end")
    faults += 1
for number, line in enumerate(text.split("\n")[:-1], 1):
    try:
        value = json.loads(line)
    except ValueError as error:
        print(f"line {number}: not JSON: {error}: {line[:200]}")
        faults += 1
        continue
    for error in validator.iter_errors(value):
        print(f"line {number}: {error.message}: {line[:200]}")
        faults += 1
sys.exit(1 if faults else 0)
