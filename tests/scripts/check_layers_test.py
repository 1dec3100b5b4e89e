#!/usr/bin/env python3
"""Runs scripts/check_layers.py over small fake trees, one per kind of problem, and checks that it
fails on each with a message naming the offending file, and passes on a clean tree."""
import contextlib
import importlib.util
import io
import os
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")
_spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

# A clean tree: http asks a stage that policy registers, a generic extension point declared in
# http and filled from cache, a policy test that includes http (lower) and a support helper.
CLEAN = {
    "src/core/stages.h": "#pragma once\n#include <cstdint>\n",
    "src/base/misc.h": '#pragma once\n#include "core/stages.h"\n#include <net/if.h>\n',
    "src/http/request.h": (
        "#pragma once\n"
        '#include "base/misc.h"\n'
        "extern ExtensionPoint<bool(int, Connection*)> request_seen;\n"
    ),
    "src/http/request.cc": (
        '#include "http/request.h"\n'
        "void run() {\n"
        "  stage_ask<Stage::redirect>(0, c);\n"
        "  pipeline_run(Phase::check, c);\n"
        "  request_seen.ask(1, c);\n"
        "  // stage_add<Stage::redirect>(r) in a comment is no registration\n"
        "}\n"
    ),
    "src/policy/redirect.cc": '#include "http/request.h"\nvoid i() { stage_add<Stage::redirect>(r); }\n',
    "src/policy/check.cc": '#include "http/request.h"\nvoid i() { pipeline_add(Phase::check, f); }\n',
    "src/cache/cache.cc": (
        '#include "http/request.h"\n'
        "void i() {\n"
        "  request_seen.add(seen);\n"
        "  queue.add(1);  // not an extension point\n"
        "}\n"
    ),
    "src/http/queue.cc": '#include "http/request.h"\nvoid q() { queue.add(2); }\n',
    "src/http/connection.h": "#pragma once\nstruct Connection : Handover {\n  int fd;\n};\nenum class Side { a };\n",
    "src/core/threads.h": "#pragma once\nstruct Handover {};\nstruct Unknown;\n",
    "src/policy/rules.h": '#pragma once\nstruct Connection;\n#include "http/request.h"\n',
    "tests/support/harness.h": '#pragma once\n#include "cache/cache.h"\n',
    "tests/policy/redirect_test.cc": (
        '#include "http/request.h"\n#include "harness.h"\n#include <gtest/gtest.h>\n'
    ),
    "tests/integration/proxy_test.cc": '#include "cache/cache.h"\n',
}


def tree(**changes):
    files = dict(CLEAN)
    files.update(changes)
    return files


CASES = [
    # (name, changed files, text the report must hold, flag that lets it pass or None)
    ("angle include of a higher unit", {"src/base/misc.cc": "#include <http/request.h>\n"},
     "src/base/misc.cc:1: base may not include the higher http", None),
    ("angle include of a lower unit", {"src/http/x.cc": "#include <base/misc.h>\n"},
     'src/http/x.cc:1: <base/misc.h> is one of our units (write "base/misc.h")', None),
    ("quoted include of a higher unit", {"src/base/misc.cc": '#include "policy/redirect.h"\n',
                                         "src/policy/redirect.h": "#pragma once\n"},
     "src/base/misc.cc:1: base may not include the higher policy", None),
    ("same-layer include", {"src/cache/cache.cc": '#include "threats/scan.h"\n',
                            "src/threats/scan.h": "#pragma once\n"},
     "cache and threats share a layer", None),
    ("include cycle", {"src/http/a.h": '#include "http/b.h"\n', "src/http/b.h": '#include "http/a.h"\n'},
     "include cycle: http/a http/b", None),
    ("lower unit naming a higher type", {"src/base/misc.h": "#pragma once\nstruct Connection;\n"},
     "src/base/misc.h:2: base names Connection of the higher http", None),
    ("lower unit naming a higher class", {"src/core/threads.h": "#pragma once\n  class  Connection ;\n"},
     "src/core/threads.h:2: core names Connection of the higher http", None),
    ("test including a higher layer", {"tests/base/misc_test.cc": '#include "http/request.h"\n'},
     "tests/base/misc_test.cc:1: tests of base may not include the higher http", "--allow-test-includes"),
    ("test including a higher layer in brackets", {"tests/base/misc_test.cc": "#include <http/request.h>\n"},
     "tests/base/misc_test.cc:1: tests of base may not include the higher http", None),
    ("test outside any subsystem folder", {"tests/misc/x_test.cc": "int x;\n"},
     "tests/misc/x_test.cc: tests/misc is no subsystem's folder", None),
    ("stage registered and asked within one subsystem",
     {"src/http/url_commands.cc": '#include "http/request.h"\nvoid i() {\n  stage_add<Stage::redirect>(f);\n}\n'},
     "src/http/url_commands.cc:3: Stage redirect is registered and asked (src/http/request.cc:3) within http",
     "--allow-same-subsystem-stages"),
    ("stage asked by stage_registered within its subsystem",
     {"src/policy/profiles.cc": '#include "http/request.h"\nbool p() { return stage_registered(Stage::redirect); }\n'},
     "Stage redirect is registered and asked (src/policy/profiles.cc:2) within policy",
     "--allow-same-subsystem-stages"),
    ("stage notified within its subsystem",
     {"src/policy/profiles.cc": '#include "http/request.h"\nvoid p() { stage_notify< Stage::redirect >(c); }\n'},
     "Stage redirect is registered and asked (src/policy/profiles.cc:2) within policy",
     "--allow-same-subsystem-stages"),
    ("pipeline phase run within its subsystem",
     {"src/policy/run.cc": '#include "http/request.h"\nvoid r() { pipeline_run(Phase::check, c); }\n'},
     "Phase check is registered and asked (src/policy/run.cc:2) within policy",
     "--allow-same-subsystem-stages"),
    ("extension point asked within its subsystem",
     {"src/cache/store.cc": '#include "http/request.h"\nvoid s() { request_seen.notify(2, c); }\n'},
     "point request_seen is registered and asked (src/cache/store.cc:2) within cache",
     "--allow-same-subsystem-stages"),
]


def run(files, *flags):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = check_layers.main([root, *flags])
        return status, out.getvalue()


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        status, out = run(CLEAN)
        self.assertEqual(status, 0, out)
        self.assertNotIn("allowed for now", out)

    def test_each_problem_fails_with_its_place(self):
        for name, changes, expected, _ in CASES:
            with self.subTest(name):
                status, out = run(tree(**changes))
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)

    def test_flags_let_only_their_own_problem_pass(self):
        for name, changes, expected, flag in CASES:
            with self.subTest(name):
                status, out = run(tree(**changes), "--allow-same-subsystem-stages", "--allow-test-includes")
                if flag is None:
                    self.assertEqual(status, 1, out)
                else:
                    self.assertEqual(status, 0, out)
                    allowed = [line for line in out.splitlines() if line.startswith("allowed for now: ")]
                    self.assertTrue(any(expected in line for line in allowed), out)
                    other = {"--allow-test-includes", "--allow-same-subsystem-stages"} - {flag}
                    status, out = run(tree(**changes), *other)
                    self.assertEqual(status, 1, out)


if __name__ == "__main__":
    unittest.main()
