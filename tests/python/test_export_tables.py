"""The exports as every binding spells them agree with lumetta.h and
lumetta.def: the same names, the same arguments in the same order, the
same results. lumetta.h is the one source of the types and lumetta.def of
the names and ordinals; the C++ hosts take their pointer types from the
header through the compiler, and this test holds the tables that can't
(the Python module, the Node module, the Python host tests, the command
line's call table) to the same text. The target extensions the library
writes are listed once, in src/frame/extensions.h, which the library and
the command line compile; the bindings' copies, and the sentence messages
name them with, are held to it the same way."""
import importlib.util
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def load_module(name, *parts):
    found = importlib.util.spec_from_file_location(name, os.path.join(ROOT, *parts))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# C types as one word each: "text" a NUL-terminated UTF-16 string, "i32*" an
# out pointer, "cstr" a returned C string.
C_TYPES = {
    "const lumetta_char *": "text",
    "const char16_t *": "text",
    "int32_t *": "i32*",
    "_Out_ int32_t *": "i32*",
    "int32_t": "i32",
    "uint32_t": "u32",
    "void *": "ptr",
    "const char *": "cstr",
}


def c_type(declaration):
    """The word for a C parameter or result, its name (if any) dropped."""
    text = " ".join(declaration.replace("*", " * ").split())
    for spelled, word in C_TYPES.items():
        spelled = " ".join(spelled.replace("*", " * ").split())
        if text == spelled or re.fullmatch(re.escape(spelled) + r" \w+", text):
            return word
    raise AssertionError(f"no word for the C type {declaration!r}")


def parse_prototype(text):
    """(result, name, [argument words]) of `result [CALL] name(args)`."""
    m = re.fullmatch(r"\s*(.*?)\s*\b(\w+)\s*\((.*)\)\s*", text, re.S)
    assert m, text
    result = re.sub(r"\bLUMETTA_(API|CALL)\b", "", m.group(1))
    args = [a for a in m.group(3).split(",") if a.strip()]
    return c_type(result), m.group(2), [c_type(a) for a in args]


def header_exports():
    """{name: (result, args)} of lumetta.h, and the names declared only
    for systems other than Windows."""
    text = re.sub(r"/\*.*?\*/", "", read("include", "lumetta.h"), flags=re.S)
    exports, posix_only = {}, set()
    blocks = [(m.start(), text.index("#endif", m.start()))
              for m in re.finditer(r"#if !defined\(_WIN32\)", text)]
    for m in re.finditer(r"^LUMETTA_API\s+([^;#]*?\))\s*;", text, re.S | re.M):
        result, name, args = parse_prototype(m.group(1))
        exports[name] = (result, args)
        if any(start < m.start() < end for start, end in blocks):
            posix_only.add(name)
    return exports, posix_only


def def_exports():
    """{name: ordinal} of lumetta.def."""
    return {m.group(1): int(m.group(2))
            for m in re.finditer(r"^\s+(\w+)\s+@(\d+)\s*$", read("include", "lumetta.def"), re.M)}


def ctypes_word(t, result=False):
    import ctypes
    if t in (ctypes.c_char_p, ctypes.c_void_p):
        return "cstr" if result else "text"
    if t is ctypes.c_int32:
        return "i32"
    if t is ctypes.c_uint32:
        return "u32"
    if getattr(t, "_type_", None) is ctypes.c_int32:
        return "i32*"
    raise AssertionError(f"no word for the ctypes type {t!r}")


def node_tables():
    """{table name: {key: prototype text}} of node/index.js."""
    source = read("node", "index.js")
    tables = {}
    for table in ("PROTOTYPES", "DIAGNOSIS"):
        body = re.search(r"const %s = \{(.*?)\n\};" % table, source, re.S)
        assert body, f"node/index.js has no {table} table"
        tables[table] = dict(re.findall(r"(\w+): '([^']*)'", body.group(1)))
    return tables


def cli_table():
    """{name: [argument words]} of the command line's call table."""
    kinds = {"S": "text", "D": "text", "P": "text", "T": "text", "I": "i32", "Kind::UInt32": "u32"}
    folder = os.path.join(ROOT, "tools", "lumetta")
    calls = {}
    for file in sorted(os.listdir(folder)):
        if not file.endswith((".cpp", ".h")):
            continue
        for name, args in re.findall(r'\{"(\w+)", \{[^{}]*\}, \{([^{}]*)\},', read("tools", "lumetta", file)):
            calls[name] = [kinds[a.strip()] for a in args.split(",") if a.strip()]
    return calls


class ExportTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.header, cls.posix_only = header_exports()
        cls.defined = def_exports()
        cls.exported = {n: s for n, s in cls.header.items() if n not in cls.posix_only}

    def test_header_and_module_definition_name_the_same_exports(self):
        self.assertEqual(set(self.exported), set(self.defined))
        self.assertEqual(self.posix_only, {"LumettaDiagnoseFile", "LumettaDiagnosisText"})
        self.assertEqual(len(set(self.defined.values())), len(self.defined), "an ordinal is used twice")
        for name, (result, _) in self.exported.items():
            self.assertEqual(result, "i32", name)

    def test_bindings_declare_each_export_as_the_header_does(self):
        native = load_module("lumetta_native_tables", "python", "lumetta", "_native.py")
        host = load_module("lumetta_ctypes_host_tables", "tests", "python", "ctypes_host.py")
        node = node_tables()
        # DllMain is the loader's; no binding calls it.
        calls = {n: args for n, (_, args) in self.exported.items() if n != "DllMain"}
        tables = {
            "python/lumetta/_native.py": {n: [ctypes_word(t) for t in a] for n, a in native.SIGNATURES.items()},
            "tests/python/ctypes_host.py": {n: [ctypes_word(t) for t in a] for n, a in host.SIGNATURES.items()},
            "node/index.js": {},
        }
        for key, proto in node["PROTOTYPES"].items():
            # The module prefixes every prototype with its int32_t result.
            result, name, args = parse_prototype("int32_t " + proto)
            self.assertEqual(name, key, f"node/index.js: {key} looks up {name}")
            tables["node/index.js"][name] = args
        for where, table in tables.items():
            with self.subTest(binding=where):
                self.assertEqual(table, calls)
        # The command line takes what a person types: the out pointers and
        # DllMain's handles are its own, and its calls are typed from the
        # header by the compiler.
        typed = {n: [a for a in args if a not in ("i32*", "ptr")] for n, (_, args) in self.exported.items()}
        self.assertEqual(cli_table(), typed)

    def test_diagnosis_as_the_bindings_declare_it(self):
        native = load_module("lumetta_native_diagnosis", "python", "lumetta", "_native.py")
        python = {n: (ctypes_word(r, result=True), [ctypes_word(t) for t in a])
                  for n, (a, r) in native._DIAGNOSIS.items()}
        node = {}
        for proto in node_tables()["DIAGNOSIS"].values():
            result, name, args = parse_prototype(proto)
            node[name] = (result, args)
        wanted = {n: self.header[n] for n in self.posix_only}
        for where, table in (("python/lumetta/_native.py", python), ("node/index.js", node)):
            with self.subTest(binding=where):
                self.assertEqual(table, wanted)

    def test_bindings_write_the_library_s_target_extensions(self):
        rows = re.findall(r'\{u"(\.\w+)", u"[^"]+"(, true)?\}', read("src", "frame", "extensions.h"))
        self.assertTrue(rows, "src/frame/extensions.h lists no target extension")
        listed = {"four": {e for e, whole in rows if not whole}, "whole": {e for e, whole in rows if whole}}
        self.assertTrue(listed["whole"], "src/frame/extensions.h lists no extension matched whole")
        diagnosis = read("python", "lumetta", "diagnosis.py")
        python = re.search(r"^EXTENSIONS = \{([^}]*)\}", diagnosis, re.M)
        python_whole = re.search(r"^WHOLE_EXTENSIONS = .* else \{([^}]*)\}", diagnosis, re.M)
        self.assertIsNotNone(python, "python/lumetta/diagnosis.py has no EXTENSIONS set")
        self.assertIsNotNone(python_whole, "python/lumetta/diagnosis.py has no WHOLE_EXTENSIONS set")
        index = read("node", "index.js")
        node = re.search(r"const WRITABLE = \[([^\]]*)\];", index)
        node_whole = re.search(r"const WRITABLE_WHOLE = WINDOWS \? \[\] : \[([^\]]*)\];", index)
        self.assertIsNotNone(node, "node/index.js has no WRITABLE list")
        self.assertIsNotNone(node_whole, "node/index.js has no WRITABLE_WHOLE list")
        copies = {
            "python/lumetta/diagnosis.py": {"four": set(re.findall(r'"([^"]*)"', python.group(1))),
                                            "whole": set(re.findall(r'"([^"]*)"', python_whole.group(1)))},
            "node/index.js": {"four": set(re.findall(r"'([^']*)'", node.group(1))),
                              "whole": set(re.findall(r"'([^']*)'", node_whole.group(1)))},
        }
        for where, found in copies.items():
            with self.subTest(where=where):
                self.assertEqual(found, listed)

    def test_messages_name_the_same_target_extensions(self):
        # Lumetta.dll's sentence first, then that of this system's library.
        sentence = re.compile(r"\.jpg/[^'\"]*\.(?:bmp|jxl)(?=['\"])")
        copies = {
            "tools/lumetta": sentence.findall("\n".join(
                read("tools", "lumetta", f) for f in sorted(os.listdir(os.path.join(ROOT, "tools", "lumetta")))
                if f.endswith((".cpp", ".h")))),
            "python/lumetta/diagnosis.py": sentence.findall(read("python", "lumetta", "diagnosis.py")),
            "node/index.js": sentence.findall(read("node", "index.js")),
        }
        for where, found in copies.items():
            with self.subTest(where=where):
                self.assertEqual(found, [".jpg/.jpeg, .png, .gif, .tif/.tiff or .bmp",
                                         ".jpg/.jpeg, .png, .gif, .tif/.tiff, .bmp, .webp, .avif or .jxl"])


if __name__ == "__main__":
    unittest.main()
