#!/usr/bin/env python3
"""The papers say what the program does: README.md's table of variables,
`zindo --help` and docs/zindo.1 each name every environment variable the
program reads (found in its sources, so that a new variable is missed by none
of them), name no ZINDO_ variable it does not read, and list the audio drivers
the synthesizer tries, in the same order; README.md and the manual page give
the exit statuses a signal leaves; each paper that speaks of the menu's
answer to an empty line gives the program's words; each names every word of
ZINDO_PRINT that print_parser knows; scripts/start.sh builds every tool that
README.md sends a user to in build/release; and zindo-plot says where it
wrote its picture.

    docs_test.py ZINDO_BINARY SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

binary, source = sys.argv[1], sys.argv[2]
failures = []

# The program's own sources: not the tests, tools or benchmarks.
SOURCE_FOLDERS = ["base", "core", "platform", "devices", "midi", "scheduler", "timing", "scores", "parsers"]
# Where the system says where folders are: no paper needs to name them.
SYSTEM_VARIABLES = {"HOME", "XDG_RUNTIME_DIR"}


def sources():
    for folder in SOURCE_FOLDERS:
        for root, _, files in os.walk(os.path.join(source, folder)):
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(root, name), encoding="utf-8") as f:
                        yield os.path.join(root, name), f.read()


def read_variables():
    """Every variable the program reads: getenv("X"), or a helper taking the
    name as its first argument (env_or("X", ...)); "ZINDO_%s" stands for the
    serial ports' ZINDO_COMn."""
    found = set()
    for _, text in sources():
        found.update(re.findall(r'\b(?:std::)?(?:secure_)?getenv\(\s*"([A-Z][A-Z0-9_]*)"', text))
        found.update(re.findall(r'\benv_\w*\(\s*"([A-Z][A-Z0-9_]*)"', text))
        if '"ZINDO_%s"' in text:
            found.add("ZINDO_COMn")
    return found - SYSTEM_VARIABLES


def tried_drivers():
    """The synthesizer's audio drivers in the order it tries them."""
    for path, text in sources():
        if path.endswith(os.path.join("synth", "synth_backend.cpp")):
            m = re.search(r'for \(const char\* d : \{([^}]*)\}\)', text)
            if m:
                return re.findall(r'"([a-z0-9]+)"', m.group(1))
    failures.append("the synthesizer's list of audio drivers is not found in devices/synth/synth_backend.cpp")
    return []


def named(text):
    """The ZINDO_ variables a paper names; ZINDO_COM1 and the like count as ZINDO_COMn."""
    names = set(re.findall(r"\bZINDO_[A-Z0-9_]*[A-Za-z0-9]", text))
    return {re.sub(r"^ZINDO_COM(?:[0-9]+|n)$", "ZINDO_COMn", n) for n in names}


def drivers_in(text, vocabulary):
    """The drivers of the vocabulary a passage names, in the order it names them."""
    at = {}
    for d in vocabulary:
        m = re.search(r"\b" + d + r"\b", text, re.IGNORECASE)
        if m:
            at[d] = m.start()
    return sorted(at, key=at.get)


help_text = subprocess.run([binary, "--help"], capture_output=True, text=True, check=True).stdout
with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
    readme = f.read()
with open(os.path.join(source, "docs", "zindo.1"), encoding="utf-8") as f:
    manual = f.read().replace("\\-", "-")

variables = read_variables()
for required in ("ZINDO_MIDI", "ZINDO_SYNTH_FILE", "NO_COLOR"):
    if required not in variables:
        failures.append(f"{required} not found among the variables the sources read: the search is broken")

# README's own list is its table of variables: rows that begin with a name.
readme_table = "\n".join(line for line in readme.splitlines() if re.match(r"\| `[A-Z][A-Z0-9_]*`", line))
if not readme_table:
    failures.append("README.md has no table of environment variables")
papers = {"README.md": readme, "zindo --help": help_text, "zindo(1)": manual}
for paper, text in {**papers, "README.md": readme_table}.items():
    for v in sorted(variables):
        if not re.search(r"\b" + re.escape(v) + r"\b", text):
            failures.append(f"{paper} does not name {v}, which the program reads")

# The other way round, where a paper lists the environment: no variable the
# program does not read. README also names build options (ZINDO_TESTS...).
env_help = help_text[help_text.find("Environment:"):]
env_help = env_help[:env_help.find("\n\n")]
env_manual = manual[manual.find(".SH ENVIRONMENT"):]
env_manual = env_manual[:env_manual.find(".SH", 4)]
for paper, text in {"zindo --help": env_help, "zindo(1)": env_manual}.items():
    for v in sorted(named(text) - variables):
        failures.append(f"{paper} names {v}, which the program does not read")

# The audio drivers: where each paper speaks of ZINDO_SYNTH_AUDIO.
drivers = tried_drivers()
vocabulary = set(drivers) | {"pipewire", "pulseaudio", "jack", "alsa", "oss", "coreaudio", "dsound",
                             "portaudio", "sdl2", "sndman", "waveout", "opensles", "oboe"}
passages = {
    "zindo --help": re.search(r"ZINDO_SYNTH_AUDIO.*\n(?: {10,}.*\n)*", help_text),
    "zindo(1)": re.search(r"\.B ZINDO_SYNTH_AUDIO\n(?:(?!\.TP).*\n)*", manual),
    "README.md": re.search(r"\*\*Audio driver\*\*.*\n(?:  .*\n)*", readme),
    "README.md (Hear it)": re.search(r"It\s+sounds through whatever answers first:[^.]*\.", readme),
}
for paper, m in passages.items():
    if m is None:
        failures.append(f"{paper}: no passage on the synthesizer's audio drivers")
        continue
    said = drivers_in(m.group(0), vocabulary)
    if said != drivers:
        failures.append(f"{paper} lists the audio drivers {said}, the program tries {drivers}")

# The exit statuses a stop signal leaves: 128 plus its number.
for paper, text in {"README.md": readme, "zindo(1)": manual}.items():
    for status, signal in (("130", "SIGINT"), ("143", "SIGTERM"), ("129", "SIGHUP")):
        if not re.search(r"\b" + status + r"\b", text):
            failures.append(f"{paper} does not give exit status {status} (after {signal})")

# The threads: docs/ARCHITECTURE.md's table names, for each thread the
# program starts, the file that starts it; each file starts as many threads
# (Thread::start calls) as the table gives it rows.
with open(os.path.join(source, "docs", "ARCHITECTURE.md"), encoding="utf-8") as f:
    architecture = f.read()
table = re.search(r"^\| Thread \| Started in \|.*\n\|[-|]+\|\n((?:\|.*\n)+)", architecture, re.MULTILINE)
rows = {}
if table is None:
    failures.append("docs/ARCHITECTURE.md: no table of threads with a \"Started in\" column")
else:
    for line in table.group(1).splitlines():
        where = line.split("|")[2].strip()
        if not where.startswith("("):
            rows[where] = rows.get(where, 0) + 1
starts = {}
for path, text in sources():
    n = len(re.findall(r"\.start\(\s*\w+\s*,[^;]*ThreadPriority::", text))
    if n:
        starts[os.path.relpath(path, source)] = n
for where in sorted(set(rows) | set(starts)):
    if rows.get(where, 0) != starts.get(where, 0):
        failures.append(f"{where} starts {starts.get(where, 0)} threads; docs/ARCHITECTURE.md's table gives it "
                        f"{rows.get(where, 0)}")

# The menu's answer to what is not a choice, an empty line included.
with open(os.path.join(source, "core", "menu.cpp"), encoding="utf-8") as f:
    answer = re.search(r'"(Not a valid choice\.)\\n"', f.read())
if answer is None:
    failures.append("the menu's answer \"Not a valid choice.\" is not found in core/menu.cpp")
else:
    for paper, text in papers.items():
        flat = re.sub(r"\s+", " ", text)
        if answer.group(1) not in flat:
            failures.append(f"{paper} does not give the menu's answer \"{answer.group(1)}\"")
        for m in re.finditer(r"empty line[^.]*\.", flat):
            if "not a choice" in m.group(0) and answer.group(1) not in m.group(0):
                failures.append(f"{paper} says of an empty line \"{m.group(0)}\", the program answers "
                                f"\"{answer.group(1)}\"")

# The words of ZINDO_PRINT, as print_parser knows them.
with open(os.path.join(source, "parsers", "print_parser.cpp"), encoding="utf-8") as f:
    kinds = re.search(r"kind_names\[print_kind_count\] = \{([^}]*)\}", f.read())
kind_words = re.findall(r'"([a-z]+)"', kinds.group(1)) if kinds else []
if len(kind_words) != 11:
    failures.append(f"print_parser's kinds are not found in parsers/print_parser.cpp ({kind_words})")
passages = {
    "zindo --help": re.search(r"ZINDO_PRINT.*\n(?: {10,}.*\n)*", help_text),
    "zindo(1)": re.search(r"\.B ZINDO_PRINT\n(?:(?!\.TP).*\n)*", manual),
    "README.md": re.search(r"print_parser shows every message unless(?:.*\n)+?\n", readme),
}
for paper, m in passages.items():
    if m is None:
        failures.append(f"{paper}: no passage on ZINDO_PRINT")
        continue
    for word in kind_words + ["ch", "key", "ctl"]:
        if not re.search(r"(?<![\w-])" + word + r"\b", m.group(0)):
            failures.append(f"{paper} does not name ZINDO_PRINT's word {word}")

# The tools README sends a user to in the build start.sh makes.
with open(os.path.join(source, "scripts", "start.sh"), encoding="utf-8") as f:
    start_sh = f.read()
built = re.search(r'ninja -C "\$here/build/release" ([^|&>]*)', start_sh)
targets = built.group(1).split() if built else []
for tool in sorted(set(re.findall(r"build/release/tools/([a-z_]+)", readme))):
    if tool not in targets:
        failures.append(f"README.md names build/release/tools/{tool}, which scripts/start.sh does not build "
                        f"(it builds {targets})")

# zindo-plot says where it wrote its picture (where matplotlib is there to draw it).
if subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode == 0:
    work = tempfile.mkdtemp(prefix="zindo_docs_")
    try:
        with open(os.path.join(work, "latency-20270101-120000.csv"), "w", encoding="utf-8") as f:
            f.write("probe,sent_us,answered_us,round_trip_ms\n1,1000,2333,1.333\n2,201000,,\n")
        run = subprocess.run([os.path.join(os.path.abspath(source), "scripts", "zindo-plot"), "latency-20270101-120000.csv"],
                             cwd=work, capture_output=True, text=True)
        picture = os.path.join(os.path.realpath(work), "latency-20270101-120000.png")
        if run.returncode != 0 or run.stdout != f"zindo-plot: wrote {picture}\n" or not os.path.exists(picture):
            failures.append(f"zindo-plot of a CSV file does not say it wrote {picture}: {run.stdout}{run.stderr}")
    finally:
        shutil.rmtree(work, ignore_errors=True)

for f in failures:
    print("FAILED:", f)
print(f"{len(variables)} variables, {len(drivers)} audio drivers checked in {len(papers)} papers, "
      f"{sum(starts.values())} threads in {len(starts)} files")
sys.exit(1 if failures else 0)
