#!/usr/bin/env python3
"""Keeps the message template and the German catalogue in step with the code.

  translations.py update  SOURCE_ROOT             regenerate po/earlobe-larynx.pot, merge it into po/de.po
  translations.py check   SOURCE_ROOT             fail if the template is stale or de.po incomplete
  translations.py compile PO WORK_DIR LOCALE_DIR DOMAIN=DIR[,DIR...]...
                                                  check PO and split it into LOCALE_DIR/de/LC_MESSAGES/DOMAIN.mo
"""

import os
import re
import subprocess
import sys
import tempfile

# ---------------------------------------------------------------- sources

SOURCE_DIRS = ["earlobe", "earlobe_setup", "larynx", "larynx_setup", "larynx_qtplugin", "apps"]
TEMPLATE = os.path.join("po", "earlobe-larynx.pot")
CATALOGUE = os.path.join("po", "de.po")
KEYWORDS = ["-ki18nd:2", "-ki18ndc:2c,3", "-ki18ndp:2,3", "-ki18ndcp:2c,3,4"]


def source_files(root):
    """The .cpp and .h files under the source folders, relative to root, in a stable order."""
    files = []
    for top in SOURCE_DIRS:
        for folder, subfolders, names in os.walk(os.path.join(root, top)):
            subfolders.sort()
            for name in names:
                if name.endswith((".cpp", ".h")):
                    files.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(files)


def run(command, cwd=None):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed:\n{result.stderr}")
    return result


# ---------------------------------------------------------------- template

def extract(root, output):
    # Run from the root with relative names, so the template does not depend on where the tree is.
    # References carry the file only: moving code inside a file does not make the template stale,
    # and the build splits the catalogue into domains by file.
    run(["xgettext", "--from-code=UTF-8", "-C", *KEYWORDS, "--add-comments=i18n:", "--sort-by-file",
         "--add-location=file", "--package-name=earlobe-larynx", "-o", output, *source_files(root)], cwd=root)


def comparable_lines(path):
    with open(path, encoding="utf-8") as f:
        return [line for line in f if not line.startswith('"POT-Creation-Date:')]


def message_keys(path):
    """The (context, msgid) of every message of a template, the header left out."""
    keys = set()
    field = None
    parts = {}

    def flush():
        if "msgid" in parts and parts["msgid"] != "":
            keys.add((parts.get("msgctxt"), parts["msgid"]))
        parts.clear()

    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            match = re.match(r'^(msgctxt|msgid|msgid_plural|msgstr(?:\[\d+\])?) "(.*)"$', line)
            if match:
                field = match.group(1)
                # A msgctxt or msgid after a complete message starts the next one.
                if field in ("msgctxt", "msgid") and "msgid" in parts:
                    flush()
                parts[field] = match.group(2)
            elif line.startswith('"') and field:
                parts[field] += line[1:-1]
    flush()
    return keys


def describe(key):
    context, msgid = key
    return f'"{msgid}"' + (f' (context "{context}")' if context is not None else "")


def check_template(root):
    committed = os.path.join(root, TEMPLATE)
    with tempfile.TemporaryDirectory() as folder:
        fresh = os.path.join(folder, "fresh.pot")
        extract(root, fresh)
        if comparable_lines(fresh) == comparable_lines(committed):
            return []
        old, new = message_keys(committed), message_keys(fresh)
    problems = [f"{TEMPLATE} is out of date with the code."]
    problems += [f"  new message: {describe(key)}" for key in sorted(new - old, key=str)]
    problems += [f"  removed message: {describe(key)}" for key in sorted(old - new, key=str)]
    if new == old:
        problems.append("  the messages are the same, their files or comments changed")
    problems.append("Run `cmake --build <build folder> --target update-translations` and translate what is new in po/de.po.")
    return problems


# ---------------------------------------------------------------- catalogue

def check_catalogue(root):
    catalogue = os.path.join(root, CATALOGUE)
    problems = []
    result = subprocess.run(["msgcmp", "--use-fuzzy", catalogue, os.path.join(root, TEMPLATE)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        problems.append(f"{CATALOGUE} lacks messages of the template:\n{result.stdout}")
    for option, what in (("--only-fuzzy", "fuzzy"), ("--untranslated", "untranslated")):
        entries = run(["msgattrib", option, "--no-obsolete", catalogue]).stdout
        keys = message_keys_from_text(entries)
        problems += [f"{CATALOGUE}: {what} entry {describe(key)}" for key in sorted(keys, key=str)]
    return problems


def message_keys_from_text(text):
    if not text.strip():
        return set()
    with tempfile.NamedTemporaryFile("w", suffix=".po", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        return message_keys(f.name)


def update(root):
    extract(root, os.path.join(root, TEMPLATE))
    if not os.path.exists(os.path.join(root, CATALOGUE)):
        run(["msginit", "--no-translator", "--locale=de_DE.UTF-8", "-i", os.path.join(root, TEMPLATE), "-o",
             os.path.join(root, CATALOGUE)])
        return
    run(["msgmerge", "--quiet", "--update", "--backup=none", "--add-location=file", os.path.join(root, CATALOGUE),
         os.path.join(root, TEMPLATE)])


# ---------------------------------------------------------------- compiling

def header_only(po_path):
    with open(po_path, encoding="utf-8") as f:
        return f.read().split("\n\n", 1)[0] + "\n"


def compile_catalogue(po_path, work_dir, locale_dir, domains):
    os.makedirs(work_dir, exist_ok=True)
    statistics = run(["msgfmt", "--check", "--statistics", "-o", os.path.join(work_dir, "de.mo"), po_path])
    print(statistics.stderr.strip())
    messages_dir = os.path.join(locale_dir, "de", "LC_MESSAGES")
    os.makedirs(messages_dir, exist_ok=True)
    for spec in domains:
        domain, folders = spec.split("=", 1)
        part = os.path.join(work_dir, domain + ".de.po")
        if os.path.exists(part):
            os.remove(part)
        # msggrep's * stops at a slash: the hosts sit one folder further down, apps/<host>/.
        patterns = [argument for folder in folders.split(",") for glob in ("/*", "/*/*") for argument in ("-N", folder + glob)]
        run(["msggrep", *patterns, "-o", part, po_path])
        # msggrep writes nothing when no message matches; the domain still gets its (empty) catalogue.
        if not os.path.exists(part):
            with open(part, "w", encoding="utf-8") as f:
                f.write(header_only(po_path))
        run(["msgfmt", "--check", "-o", os.path.join(messages_dir, domain + ".mo"), part])


def main(argv):
    if len(argv) >= 3 and argv[1] == "update":
        update(argv[2])
        return 0
    if len(argv) >= 3 and argv[1] == "check":
        problems = check_template(argv[2])
        if not problems:
            problems = check_catalogue(argv[2])
        for line in problems:
            print(line)
        return 1 if problems else 0
    if len(argv) >= 6 and argv[1] == "compile":
        compile_catalogue(argv[2], argv[3], argv[4], argv[5:])
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
