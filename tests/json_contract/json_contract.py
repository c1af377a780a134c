#!/usr/bin/python3
"""The JSON that s3wake prints, held to its schemas.

Runs every verb on its main paths and on inputs that make it fail, and
checks that
  - each run prints one JSON object, whose "schema" names a schema in
    schemas/, and the object validates against it (draft 2020-12, by
    Debian's python3-jsonschema);
  - a run that fails prints nothing on stdout or one object of its verb's
    schema, and says why on stderr: bad input (exit 2) in one line, a
    failed check (exit 1) in a line for each failure;
  - a recording validates line by line against the recording schema;
  - across every object of every verb, no key holds two JSON types (null,
    "none or not known", goes with any);
  - no schema changed without a new version in its $id: schemas/versions.lock
    holds a hash of each $id's schema with the vocabulary it refers to, and
    keeps every released version's, so that one edited in place is caught.

  json_contract.py --schemas DIR --tool S3WAKE --work DIR [--fixture NAME=PATH ...]
  json_contract.py --schemas DIR --lock-only
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys

import jsonschema
from jsonschema import Draft202012Validator, RefResolver

def load_schemas(folder):
    schemas = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".schema.json"):
            with open(os.path.join(folder, name)) as f:
                schema = json.load(f)
            Draft202012Validator.check_schema(schema)
            schemas[schema["$id"]] = schema
    return schemas


# The first version with a schema: a report's version 1 was the shape before
# the schemas; the vocabulary began at 1.
FIRST_VERSION = {"urn:s3wake:vocabulary": 1}


def id_of(schemas, report):
    """The $id of a report's schema as it stands: "urn:s3wake:REPORT:N"."""
    found = [i for i in schemas if i.rsplit(":", 1)[0] == "urn:s3wake:" + report]
    if len(found) != 1:
        raise SystemExit(f"json_contract.py: {len(found)} schemas for {report}, not one")
    return found[0]


def next_version(schema_id):
    stem, version = schema_id.rsplit(":", 1)
    return f"{stem}:{int(version) + 1}"


def canonical(schema):
    return json.dumps(schema, sort_keys=True, separators=(",", ":"))


def lock_problems(folder, schemas):
    """Each $id's schema, with the vocabulary, hashed: a change needs a new $id."""
    path = os.path.join(folder, "versions.lock")
    with open(path) as f:
        lock = json.load(f)
    problems = []
    vocabulary = id_of(schemas, "vocabulary")
    for schema_id, schema in schemas.items():
        text = canonical(schema)
        if schema_id != vocabulary:
            text += canonical(schemas[vocabulary])
        digest = hashlib.sha256(text.encode()).hexdigest()
        if schema_id not in lock:
            problems.append(f"{schema_id} is new: add \"{schema_id}\": \"{digest}\" to {path}")
        elif lock[schema_id] != digest:
            problems.append(f"{schema_id} changed, or the vocabulary it refers to did, but its $id did not: give it "
                            f"the next version (and a line in {path})")
        # Every version released before this one keeps its line.
        stem, version = schema_id.rsplit(":", 1)
        for released in range(FIRST_VERSION.get(stem, 2), int(version)):
            if f"{stem}:{released}" not in lock:
                problems.append(f"{stem}:{released} was released but is gone from {path}: keep every released "
                                f"version's line")
    return problems


class Contract:
    def __init__(self, schemas):
        self.schemas = schemas
        self.types = {}  # key -> {json type: first place seen}
        self.problems = []

    def validator(self, schema):
        resolver = RefResolver.from_schema(schema, store=self.schemas)
        return Draft202012Validator(schema, resolver=resolver)

    def check(self, where, obj, schema):
        for error in sorted(self.validator(schema).iter_errors(obj), key=lambda e: list(e.absolute_path)):
            at = "/".join(str(p) for p in error.absolute_path)
            self.problems.append(f"{where}: at /{at}: {error.message[:300]}")
        self.walk_types(where, obj)

    def walk_types(self, where, node):
        if isinstance(node, dict):
            for key, value in node.items():
                if value is not None:
                    kind = type(value).__name__
                    seen = self.types.setdefault(key, {})
                    seen.setdefault(kind, where)
                self.walk_types(where, value)
        elif isinstance(node, list):
            for item in node:
                self.walk_types(where, item)

    def failing(self, where, verb, result, expect):
        """A failing run: its exit status, stderr saying why, and stdout
        nothing or one object of the verb's schema."""
        err = [line for line in result.stderr.splitlines() if line.strip()]
        if expect == 2 and len(err) != 1:
            self.problems.append(f"{where}: bad input said in {len(err)} lines on stderr, not one: {err[:3]}")
        if expect in (1, 3) and not err:
            self.problems.append(f"{where}: a failed check says nothing on stderr")
        for line in err:
            if not line.startswith("s3wake: error: "):
                self.problems.append(f"{where}: a stderr line that is not an error: {line[:200]}")
        if not result.stdout.strip():
            return
        obj = self.report(where, result.stdout)
        if obj is not None and obj.get("schema", "").rsplit(":", 1)[0] != "urn:s3wake:" + verb:
            self.problems.append(f"{where}: prints {obj.get('schema')!r}, not its verb's ({verb}) schema")

    def report(self, where, text):
        lines = [line for line in text.splitlines() if line.strip()]
        if len(lines) != 1:
            self.problems.append(f"{where}: {len(lines)} lines of output, not one JSON object")
            return None
        try:
            obj = json.loads(lines[0])
        except ValueError as e:
            self.problems.append(f"{where}: not JSON: {e}")
            return None
        schema_id = obj.get("schema") if isinstance(obj, dict) else None
        if schema_id not in self.schemas:
            self.problems.append(f"{where}: names schema {schema_id!r}, which is not in schemas/")
            return None
        self.check(where, obj, self.schemas[schema_id])
        return obj

    def recording(self, where, path):
        schema = self.schemas[id_of(self.schemas, "recording")]
        line_schema = {"$ref": id_of(self.schemas, "recording") + "#/$defs/dispatch"}
        with open(path) as f:
            for number, line in enumerate(f, 1):
                obj = json.loads(line)
                self.check(f"{where}:{number}", obj, schema if number == 1 else line_schema)

    def type_problems(self):
        out = []
        for key, kinds in sorted(self.types.items()):
            if len(kinds) > 1:
                places = ", ".join(f"{kind} in {where}" for kind, where in sorted(kinds.items()))
                out.append(f"key {key!r} holds two JSON types: {places}")
        return out


JSON_TYPES = {"str": "string", "int": "number", "float": "number", "bool": "boolean", "dict": "object", "list": "array"}


def schema_key_types(schemas):
    """Every key any schema names, with the JSON types it allows (null left out)."""
    out = {}

    def resolve(node):
        while isinstance(node, dict) and "$ref" in node:
            uri, _, pointer = node["$ref"].partition("#")
            node = schemas[uri]
            for part in pointer.strip("/").split("/"):
                node = node[part]
        return node

    def types(node):
        node = resolve(node)
        found = set()
        if "type" in node:
            found |= set([node["type"]] if isinstance(node["type"], str) else node["type"])
        for value in node.get("enum", []) + ([node["const"]] if "const" in node else []):
            found.add({str: "string", int: "number", bool: "boolean", type(None): "null"}[type(value)])
        for part in node.get("anyOf", []) + node.get("allOf", []):
            found |= types(part)
        found.discard("null")
        return {"number" if t == "integer" else t for t in found}

    visited = set()

    def walk(node):
        node = resolve(node)
        if id(node) in visited:  # the schemas nest: a section holds sections
            return
        visited.add(id(node))
        for key, sub in node.get("properties", {}).items():
            out.setdefault(key, set()).update(types(sub))
            walk(sub)
        for part in node.get("anyOf", []) + node.get("allOf", []):
            walk(part)
        if "items" in node:
            walk(node["items"])

    for schema_id, schema in schemas.items():
        if schema_id != id_of(schemas, "vocabulary"):
            walk(schema)
    walk({"$ref": id_of(schemas, "recording") + "#/$defs/dispatch"})
    return out


def vocabulary_doc_problems(path, schemas, seen):
    """The page's table of keys, "| `key` | type | meaning |", must be the
    keys the schemas name, each with the one type its schemas allow, and the
    reports must give each key that type."""
    declared = schema_key_types(schemas)
    documented = {}
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) >= 3 and cells[0].startswith("`") and cells[0].endswith("`"):
                documented[cells[0].strip("`")] = cells[1]
    problems = []
    for key, kinds in sorted(declared.items()):
        kind = "/".join(sorted(kinds))
        if len(kinds) != 1:
            problems.append(f"the schemas let {key!r} be {kind}: one key, one type")
        if key not in documented:
            problems.append(f"{path}: the schemas name the key {key!r} ({kind}), which the table does not")
        elif documented[key] != kind:
            problems.append(f"{path}: the table says {key!r} is {documented[key]}, the schemas {kind}")
    for key in sorted(set(documented) - set(declared)):
        problems.append(f"{path}: the table names {key!r}, which no schema does")
    for key, kinds in sorted(seen.items()):
        kind = "/".join(sorted(JSON_TYPES[k] for k in kinds))
        if key in documented and documented[key] != kind:
            problems.append(f"{path}: the table says {key!r} is {documented[key]}, a report gave {kind}")
    return problems


def self_test(folder, work):
    """The lock catches what it must: a schema changed in place, a change to
    the vocabulary under every report, and a new $id nobody locked; and the
    checks catch an object off its schema and a key of two types."""
    failures = []

    def copy():
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(folder, work)
        return work

    def edit(name, change):
        path = os.path.join(work, name)
        with open(path) as f:
            schema = json.load(f)
        change(schema)
        with open(path, "w") as f:
            json.dump(schema, f)

    schemas = load_schemas(folder)
    dispatch, info = id_of(schemas, "dispatch"), id_of(schemas, "info")
    if lock_problems(copy(), load_schemas(work)):
        failures.append("the schemas as they stand do not match their lock")
    edit("dispatch.schema.json", lambda s: s["properties"].update({"extra": {"type": "string"}}))
    found = lock_problems(work, load_schemas(work))
    if not any(f"{dispatch} changed" in p for p in found):
        failures.append("a new key in the dispatch report passed the lock: " + repr(found))
    copy()
    edit("vocabulary.schema.json", lambda s: s["$defs"]["byte"].update({"pattern": "^0x[0-9a-f]{2}$"}))
    found = lock_problems(work, load_schemas(work))
    if len([p for p in found if " changed" in p]) < len(os.listdir(folder)) - 2:
        failures.append("a change to the vocabulary did not reach every report: " + repr(found))
    copy()
    edit("info.schema.json", lambda s: s.update({"$id": next_version(info)}))
    found = lock_problems(work, load_schemas(work))
    if not any(f"{next_version(info)} is new" in p for p in found):
        failures.append("a new version nobody locked passed: " + repr(found))
    # A released version edited in place: the schema given back the $id of
    # the version before, and a released version's line dropped.
    released = [i for i in json.load(open(os.path.join(folder, "versions.lock"))) if i.rsplit(":", 1)[0] == info.rsplit(":", 1)[0] and i != info]
    if not released:
        failures.append(f"the lock keeps no released version of {info}")
    else:
        copy()
        edit("info.schema.json", lambda s: s.update({"$id": released[0]}))
        found = lock_problems(work, load_schemas(work))
        if not any(f"{released[0]} changed" in p for p in found):
            failures.append(f"{info}'s schema under the released {released[0]} passed: " + repr(found))
        copy()
        lock_path = os.path.join(work, "versions.lock")
        with open(lock_path) as f:
            lock = json.load(f)
        del lock[released[0]]
        with open(lock_path, "w") as f:
            json.dump(lock, f)
        found = lock_problems(work, load_schemas(work))
        if not any(f"{released[0]} was released but is gone" in p for p in found):
            failures.append(f"a lock without the released {released[0]} passed: " + repr(found))
    # The checks themselves: an object off its schema, a key of two types.
    contract = Contract(load_schemas(folder))
    contract.report("a size as text", json.dumps({"schema": info, "image": {"path": "x", "file_bytes": "768"}}))
    if not any("'768' is not of type 'integer'" in p for p in contract.problems):
        failures.append("a size given as a string passed its schema: " + repr(contract.problems))
    contract.report("no schema", json.dumps({"image": {"path": "x"}}))
    if not any("no schema: names schema None" in p for p in contract.problems):
        failures.append("an object naming no schema passed: " + repr(contract.problems))
    contract.walk_types("one", {"bytes": 4})
    contract.walk_types("two", {"bytes": "0x4"})
    if not any("key 'bytes' holds two JSON types" in p for p in contract.type_problems()):
        failures.append("a key of two types passed")
    for f in failures:
        print(f)
    # A failing run: bad input in two lines, or another verb's report.
    two_lines = subprocess.CompletedProcess([], 2, "", "s3wake: error: one\ns3wake: error: two\n")
    contract.failing("two lines", "info", two_lines, 2)
    if not any("bad input said in 2 lines" in p for p in contract.problems):
        failures.append("bad input in two lines passed")
    other = subprocess.CompletedProcess([], 1, json.dumps({"schema": dispatch}), "s3wake: error: x\n")
    contract.failing("another verb's report", "check", other, 1)
    if not any("not its verb's (check) schema" in p for p in contract.problems):
        failures.append("a failing check that printed a dispatch report passed")
    print("the lock catches a changed schema, a changed vocabulary, an unlocked version and a released version edited "
          "in place or dropped; the checks catch an object off its schema, a key of two types, bad input in two lines "
          "and another verb's report" if not failures else
          f"{len(failures)} failures")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--schemas", required=True)
    parser.add_argument("--tool")
    parser.add_argument("--work")
    parser.add_argument("--lock-only", action="store_true")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--fixture", action="append", default=[])
    parser.add_argument("--vocabulary-doc", help="the page whose table names every key and its type")
    parser.add_argument("--print-keys", action="store_true")
    args = parser.parse_args()

    schemas = load_schemas(args.schemas)
    if args.self_test:
        return self_test(args.schemas, args.work)
    if args.lock_only:
        problems = lock_problems(args.schemas, schemas)
        for p in problems:
            print(p, file=sys.stderr)
        print(f"{len(schemas)} schemas, each at the version its lock names" if not problems else
              f"{len(problems)} schema problems")
        return 1 if problems else 0

    fixtures = dict(item.split("=", 1) for item in args.fixture)
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    contract = Contract(schemas)

    def out(name):
        return os.path.join(work, name)

    def run(where, argv, expect):
        result = subprocess.run([args.tool, "--json"] + argv, capture_output=True, text=True, cwd=work)
        if result.returncode != expect:
            contract.problems.append(f"{where}: exit {result.returncode}, not {expect}: {result.stderr.strip()[:300]}")
        if expect == 0:
            contract.report(where, result.stdout)
        else:
            contract.failing(where, "check-against" if "--against" in argv else argv[0], result, expect)
        return result

    image = fixtures["image"]
    faulty = fixtures["faulty"]
    with open(out("text.efi"), "w") as f:
        f.write("not an image at all\n")
    # The image with SizeOfImage off its section alignment, as real EFI
    # binaries have it: the reader takes it and notes it.
    with open(image, "rb") as f:
        bytes_ = bytearray(f.read())
    size_of_image = int.from_bytes(bytes_[0x3C:0x40], "little") + 24 + 56
    bytes_[size_of_image:size_of_image + 4] = (int.from_bytes(bytes_[size_of_image:size_of_image + 4], "little") + 1).to_bytes(4, "little")
    fixtures["size_of_image_off"] = out("size_of_image_off.efi")
    with open(fixtures["size_of_image_off"], "wb") as f:
        f.write(bytes_)
    # The module's firmware file with the same SizeOfImage in its PE32 (ffs
    # refuses to make it: the image contract does not take it), its data
    # checksum kept whole when the file carries one.
    def odd_ffs():
        with open(image, "rb") as f:
            module = f.read()
        with open(out("module.ffs"), "rb") as f:
            ffs = bytearray(f.read())
        at = ffs.find(module)
        if at < 0:
            contract.problems.append("the module's firmware file does not hold its image byte for byte")
            return
        before = sum(ffs[at:at + len(module)])
        ffs[at:at + len(module)] = bytes_
        if ffs[0x13] & 0x40:  # FFS_ATTRIB_CHECKSUM: the data sums to 0 with IntegrityCheck.File
            ffs[0x11] = (ffs[0x11] - (sum(bytes_) - before)) & 0xFF
        with open(out("size_of_image_off.ffs"), "wb") as f:
            f.write(ffs)
    # A log in which the module never runs, and one whose lines do not parse.
    with open(fixtures["trace"]) as f:
        snippet = f.read()
    with open(out("never_dispatched.log"), "w") as f:
        f.write(snippet.replace("addr 0xcd6 value 0x60", "addr 0xcd6 value 0x70"))
    with open(out("malformed.log"), "w") as f:
        f.write(snippet.replace("addr 0x1201 value 0xff size 1", "addr 0x1201 value 0xff size 3"))
    with open(out("cut.log"), "w") as f:
        f.write(snippet + snippet.splitlines(keepends=True)[7][:70])
    with open(out("broken.jsonl"), "w") as f:
        f.write("{not json\n")

    # Each verb's main paths, and the JSON a failing run prints with its error.
    cases = [
        ("info", ["info", image], 0),
        ("info of an image with a note", ["info", fixtures["size_of_image_off"]], 0),
        ("dispatch, re-suspend", ["dispatch", image, "--sleep-type-byte", "0C", "--board", "00"], 0),
        ("dispatch, normal boot, no board", ["dispatch", image, "--sleep-type-byte", "00", "--board", "none"], 0),
        ("dispatch, sleep-type byte past I/O space", ["dispatch", image, "--pm1-cnt-base", "FFFF"], 0),
        ("dispatch of an image that breaks the contract", ["dispatch", faulty + "/writes_global.efi"], 1),
        ("dispatch of an image that never returns", ["dispatch", faulty + "/never_returns.efi"], 1),
        ("dispatch of an image that clobbers ebx", ["dispatch", faulty + "/clobbers_ebx.efi"], 1),
        ("dispatch of an image that writes below esp", ["dispatch", faulty + "/writes_below_esp.efi"], 1),
        ("check of an image that writes below esp", ["check", faulty + "/writes_below_esp.efi"], 1),
        ("scenario", ["scenario", image, "--wake", "gpe6:00", "--wake", "gpe6:10", "--wake", "gpe6:00"], 0),
        ("scenario with whole tables",
         ["scenario", image, "--accesses", "--wake", "gpe3:00", "--wake", "pwrbtn:none", "--gpe0-en", "48"], 0),
        ("scenario of an image that never returns",
         ["scenario", faulty + "/never_returns.efi", "--wake", "gpe6:00", "--wake", "gpe6:00"], 1),
        ("diff of the same image", ["diff", image, image], 0),
        ("diff of two builds", ["diff", image, fixtures["mingw"]], 1),
        ("diff --first of an image that loops", ["diff", "--first", image, faulty + "/never_returns.efi"], 1),
        ("diff of a relocatable link", ["diff", image, fixtures["relocatable"], "--max-reports", "0"], 1),
        ("prove", ["prove", image], 0),
        ("prove of the other build", ["prove", fixtures["mingw"]], 0),
        ("dispatch at another load address", ["dispatch", image, "--load-address", "00800020"], 0),
        ("check", ["check", image], 0),
        ("check of an image that needs its base", ["check", fixtures["absolute_table"]], 1),
        ("check of a file that is no image", ["check", out("text.efi")], 2),
        ("check with a map", ["check", image, "--map", fixtures["map"]], 0),
        ("record", ["record", image, "-o", out("recording.jsonl")], 0),
        ("check --against", ["check", image, "--against", out("recording.jsonl")], 0),
        ("check --against by another image", ["check", fixtures["mingw"], "--against", out("recording.jsonl")], 0),
        ("ffs", ["ffs", image, "--output", out("module.ffs")], 0),
        ("fv of a firmware file", ["fv", out("module.ffs")], 0),
        ("place", ["place", image, "--base", "008472A0", "--output", out("placed.efi")], 0),
        ("insert", ["insert", image, "--firmware", fixtures["ovmf"], "--peim", fixtures["provider_ffs"],
                    "--output", out("firmware.fd")], 0),
        ("fv of a firmware image", ["fv", out("firmware.fd")], 0),
        ("insert --no-place", ["insert", image, "--no-place", "--allow-missing-cpu-io", "--firmware", fixtures["ovmf"],
                               "--output", out("unplaced.fd")], 0),
        ("check of the module in a firmware image", ["check", out("firmware.fd")], 0),
        ("check of the module in a firmware image, not based where it sits", ["check", out("unplaced.fd")], 1),
        ("qemu-trace", ["qemu-trace", image, fixtures["trace"]], 0),
    ]
    for where, argv, expect in cases:
        run(where, argv, expect)
    odd_ffs()
    # Failing runs: bad input for every verb (exit 2), and the failed
    # checks beside those above (exit 1).
    failing = [
        ("info of a file that is no image", ["info", out("text.efi")], 2),
        ("dispatch of a file that is no image", ["dispatch", out("text.efi")], 2),
        ("dispatch with a sleep-type byte past 0xFF", ["dispatch", image, "--sleep-type-byte", "100"], 2),
        ("scenario with a wake it cannot read", ["scenario", image, "--wake", "gpe99:00"], 2),
        ("diff with a file that is no image", ["diff", image, out("text.efi")], 2),
        ("check --against a recording that is no JSON", ["check", image, "--against", out("broken.jsonl")], 2),
        ("check --against a recording not there", ["check", image, "--against", out("none.jsonl")], 2),
        ("record into a folder not there", ["record", image, "-o", out("none/recording.jsonl")], 2),
        ("ffs of an image the contract refuses", ["ffs", faulty + "/writes_global.efi", "--output", out("x.ffs")], 2),
        ("fv of a file that is neither", ["fv", out("text.efi")], 2),
        ("fv of a PE image", ["fv", image], 2),
        ("place at a base off the alignment", ["place", image, "--base", "00800001", "--output", out("x.efi")], 2),
        ("insert into a file that is no firmware", ["insert", image, "--firmware", out("text.efi"),
                                                     "--output", out("x.fd")], 2),
        ("qemu-trace of a PE image", ["qemu-trace", image, image], 2),
        ("qemu-trace of a log that does not parse", ["qemu-trace", image, out("malformed.log")], 2),
        ("qemu-trace of a log cut in its last line", ["qemu-trace", image, out("cut.log")], 2),
        ("qemu-trace of a log where the module never runs", ["qemu-trace", image, out("never_dispatched.log")], 1),
        ("qemu-trace of an image that breaks the contract", ["qemu-trace", faulty + "/writes_global.efi",
                                                              fixtures["trace"]], 1),
        ("place refused", ["place", faulty + "/writes_global.efi", "--base", "008472A0", "--output", out("x.efi")], 1),
        ("check --against by an image that differs", ["check", faulty + "/writes_global.efi", "--against",
                                                      out("recording.jsonl")], 1),
        ("check of an image that breaks the contract", ["check", faulty + "/writes_global.efi"], 1),
        ("prove of an image that breaks the contract", ["prove", faulty + "/writes_global.efi"], 1),
        ("prove of an image right only at its base", ["prove", fixtures["absolute_table"]], 1),
        ("dispatch of an image right only at its base, moved", ["dispatch", fixtures["absolute_table"], "--load-address", "10000000"], 1),
        ("dispatch at a load address past 4 GiB", ["dispatch", image, "--load-address", "FFFFFF00"], 2),
        ("prove of an image with an instruction outside the model", ["prove", fixtures["not_modelled"]], 3),
        ("prove of a file that is no image", ["prove", out("text.efi")], 2),
        ("record of an image that breaks the contract", ["record", faulty + "/direct_out.efi", "-o",
                                                         out("broken-recording.jsonl")], 1),
    ]
    for where, argv, expect in failing:
        run(where, argv, expect)
    cases += failing
    where = "fv of a firmware file whose PE32 a loader rounds up"
    noted = run(where, ["fv", out("size_of_image_off.ffs")], 0)
    try:
        notes = json.loads(noted.stdout).get("notes")
    except ValueError:
        notes = None
    if not notes or notes[0].get("note") != "size_of_image_off_alignment":
        contract.problems.append(f"{where}: no size_of_image_off_alignment note: {noted.stdout[:300]}")
    cases.append(where)
    contract.recording("the recording record wrote", out("recording.jsonl"))
    contract.recording("the shipped recording", fixtures["shipped_recording"])

    if args.print_keys:
        for key, kinds in sorted(schema_key_types(schemas).items()):
            print(key, "/".join(sorted(kinds)))
    problems = contract.problems + contract.type_problems() + lock_problems(args.schemas, schemas)
    if args.vocabulary_doc:
        problems += vocabulary_doc_problems(args.vocabulary_doc, schemas, contract.types)
    for p in problems:
        print(p)
    print(f"{len(cases)} runs and 2 recordings against {len(schemas)} schemas: "
          + ("every object holds to its schema, and each key to one type" if not problems else
             f"{len(problems)} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
