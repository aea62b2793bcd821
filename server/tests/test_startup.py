"""Start-up of server32-linux: the command line, the modes, the failure messages and statuses."""
import ast
import json
import shutil
import socket
import subprocess

import pytest

from conftest import CANNOT_START, PROCESS_WAIT, SERVER, run_server

SYNTAX = (
    "The '{0}' class must be defined with the following syntax:\n"
    "\n"
    "class {0}(Server32):\n"
    "    def __init__(self, host, port, quiet, **kwargs):\n"
    "        super({0}, self).__init__(path, libtype, host, port, quiet, **kwargs)\n"
    "\n"
)


# (arguments, the whole of standard error); every start-up failure ends with status -1.
FAILURES = [
    ([], "You must specify a Python module to run on the 32-bit server.\n"
         "For example: server32-linux -m my_module.py\n" + CANNOT_START + "\n"),
    (["-m", ""], "You must specify a Python module to run on the 32-bit server.\n"
                 "For example: server32-linux -m my_module.py\n" + CANNOT_START + "\n"),
    (["-m", ".dev"], "ImportError: .dev\nCannot perform relative imports.\n" + CANNOT_START + "\n"),
    (["-m", "C:\\mods\\.dev.py"],
     "ImportError: .dev\nCannot perform relative imports.\n" + CANNOT_START + "\n"),
    (["-m", "mods/"], "ImportError: 'mods/' names no module (its last path component is empty)\n"
                      + CANNOT_START + "\n"),
    (["-m", "{modules}/no_class.py"],
     "AttributeError: module no_class.py\n"
     "Module does not contain a class that is a subclass of Server32.\n" + CANNOT_START + "\n"),
    (["-m", "{modules}/only_base_name"],
     "AttributeError: module only_base_name.py\n"
     "Module does not contain a class that is a subclass of Server32.\n" + CANNOT_START + "\n"),
    (["-m", "{modules}/no_super.py"],
     "The super() method was never called.\n" + SYNTAX.format("Lazy") + CANNOT_START + "\n"),
    (["-m", "{modules}/own_failure.py"], "ValueError: no \u00e9lan\n" + CANNOT_START + "\n"),
    (["-m", "{modules}/bad_kind.py"],
     "TypeError: Cannot load libtype=foodll\n" + CANNOT_START + "\n"),
    (["-m", "{modules}/missing_library.py"],
     "OSError: Cannot find the shared library 'no_such_library_anywhere'\n" + CANNOT_START + "\n"),
    (["-m", "{modules}/good.py", "-p", " eighty "],
     "ValueError: invalid literal for int() with base 10: ' eighty '\n" + CANNOT_START + "\n"),
    (["-m", "{modules}/good.py", "-p", "70000"],
     "OverflowError: bind(): port must be 0-65535.\n" + CANNOT_START + "\n"),
    (["-m", "{modules}/good.py", "-p", "0", "-H", "no.such.host.invalid"],
     "OSError: [Errno -2] Name or service not known\n" + CANNOT_START + "\n"),
    # --quiet discards standard output only: failures still show.
    (["-q", "-m", ".dev"], "ImportError: .dev\nCannot perform relative imports.\n" + CANNOT_START + "\n"),
    (["-q", "-m", "{modules}/own_failure.py"], "ValueError: no \u00e9lan\n" + CANNOT_START + "\n"),
]


@pytest.mark.parametrize("args, stderr", FAILURES)
def test_startup_failure_message(args, stderr, modules_dir, tmp_path):
    args = [a.format(modules=modules_dir) for a in args]
    done = run_server(args, tmp_path)
    assert done.stderr == stderr
    assert done.stdout == ""
    assert done.returncode == 255


@pytest.mark.parametrize("module, class_name", [("bad_signature.py", "Bad"),
                                                ("wrong_base_call.py", "WrongCall")])
def test_type_error_naming_init_adds_the_syntax_lines(module, class_name, modules_dir, tmp_path):
    done = run_server(["-m", str(modules_dir / module)], tmp_path)
    first, rest = done.stderr.split("\n", 1)
    assert first.startswith("TypeError: ") and "__init__" in first
    assert rest == SYNTAX.format(class_name) + CANNOT_START + "\n"
    assert done.returncode == 255


def test_address_in_use_fails_construction(modules_dir, tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        done = run_server(["-m", str(modules_dir / "good.py"), "-p", str(port)], tmp_path)
    assert done.stderr == "OSError: [Errno 98] Address already in use\n" + CANNOT_START + "\n"
    assert done.returncode == 255


def server_path_lines(args, cwd):
    """sys.path from the third entry on, as the same command line in console mode sees it."""
    done = run_server([*args, "-i"], cwd, "import sys; print(repr(sys.path[2:]))\n")
    return ["  " + entry for entry in ast.literal_eval(done.stdout.split(">>> ")[1])]


@pytest.mark.parametrize("module, missing", [("no_such_module", "no_such_module"),
                                             ("{modules}/needs_missing.py", "no_such_dependency")])
def test_module_not_found_lists_the_search_path(module, missing, modules_dir, tmp_path):
    args = ["-m", module.format(modules=modules_dir), "-s", "extra;more"]
    done = run_server(args, tmp_path)
    expected = [f"ImportError: No module named '{missing}'",
                "The missing module must be in sys.path (see the --append-sys-path option)",
                "The paths in sys.path are:",
                *server_path_lines(args, tmp_path),
                CANNOT_START]
    assert done.stderr == "\n".join(expected) + "\n"
    assert done.returncode == 255
    assert expected[-2] == "  " + str(tmp_path / "more")  # the appended entries are listed


def test_fault_in_the_module_code_is_reported(modules_dir, tmp_path):
    done = run_server(["-m", str(modules_dir / "broken.py")], tmp_path)
    assert "RuntimeError: the module itself is broken" in done.stderr
    assert done.stderr.endswith(CANNOT_START + "\n")
    assert done.returncode == 255


@pytest.mark.parametrize("args, message", [
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["-m"], "argument -m/--module: expected one argument"),
    (["--append"], "ambiguous option: --append could match"),
    (["-p"], "argument -p/--port: expected one argument"),
])
def test_refused_command_line(args, message, tmp_path):
    done = run_server(args, tmp_path)
    assert done.stderr.startswith("usage: server32-linux ")
    assert "server32-linux: error: " + message in done.stderr
    assert done.stdout == ""
    assert done.returncode == 2


def test_help(tmp_path):
    done = run_server(["--help"], tmp_path)
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    assert text.startswith("usage: server32-linux ")
    for piece in [
        "Starts a 32-bit Python interpreter which allows for inter-process communication via a "
        "client-server protocol -- i.e., calling a 32-bit process (server) from a 64-bit process "
        "(client).",
        "the IP address of the host [default: 127.0.0.1]",
        "keyword arguments that are passed to the constructor of the ovra.tessel.Server32 "
        "subclass as \"key=value;\" pairs, e.g., -k a=-2;b=3.14;c=whatever;d=[1,2,3]",
    ]:
        assert piece in text


@pytest.mark.parametrize("args", [
    ["--version"],
    ["-v", "-m", "no_such_module", "-s", "x;y", "-e", "z", "-k", "a=1", "-i", "-q"],
    ["--vers", "-m", ".relative"],
])
def test_version_prints_one_line_and_does_nothing_else(args, tmp_path):
    done = run_server(args, tmp_path)
    assert done.returncode == 0
    assert done.stderr == ""
    assert done.stdout.startswith("Python 3.11")
    assert done.stdout.count("\n") == 1 and done.stdout.endswith("\n")


def console_state(args, cwd, env=None):
    """sys.path entries after the interpreter's own, and PATH, as seen in console mode."""
    script = ("import sys, os, json; "
              "print(json.dumps([sys.path[sys.path.index(os.getcwd()):], os.environ.get('PATH')]))\n")
    done = run_server([*args, "-i"], cwd, script, env)
    assert done.returncode == 0
    return json.loads(done.stdout.split(">>> ")[1])


@pytest.mark.parametrize("args, appended, path_tail", [
    ([], [], []),
    (["-m", "C:\\mods\\dev.py"], ["C:\\mods"], []),
    (["-m", "sub/dir/dev"], ["sub/dir"], []),
    (["-s", ";;C:\\a;"], ["{cwd}/C:\\a"], []),
    (["-s", "a;/abs/b", "-e", "x;;/abs/y"], ["{cwd}/a", "/abs/b"], ["{cwd}/x", "/abs/y"]),
    (["-e", ";"], [], []),
    (["-s", "../up", "-m", "/srv/mods/dev.py"], ["/srv/mods", "{parent}/up"], []),
])
def test_search_path_and_path_extension(args, appended, path_tail, tmp_path):
    fill = lambda p: p.format(cwd=tmp_path, parent=tmp_path.parent)
    sys_path, path = console_state(args, tmp_path, {"PATH": "/usr/bin:/bin"})
    assert sys_path == [str(tmp_path)] + [fill(p) for p in appended]
    assert path == ":".join(["/usr/bin:/bin"] + [fill(p) for p in path_tail])


@pytest.mark.parametrize("path", [None, ""])
def test_path_extension_without_a_path_variable(path, tmp_path):
    # No leading separator: an empty PATH entry would put the current directory on the search.
    _, extended = console_state(["-e", "a;b"], tmp_path, {"PATH": path})
    assert extended == f"{tmp_path}/a:{tmp_path}/b"


@pytest.mark.parametrize("script, status", [
    ("", 0),                       # end of input
    ("exit(3)\n", 3),
    ("quit()\n", 0),
    ("import sys\nsys.exit(-1)\n", 255),
    ("x = 6 * 7\nprint(x)\nexit(x)\n", 42),
])
def test_console_statuses(script, status, tmp_path):
    done = run_server(["-i", "-m", "not_looked_at", "-k", "a=1"], tmp_path, script)
    assert done.returncode == status
    assert done.stderr.startswith(
        "Python 3.11")
    assert done.stderr.split("\n")[1] == \
        "Type exit() or quit() or <CTRL+Z then Enter> to terminate the console."


def test_console_runs_the_server_build_of_ovra_tessel(tmp_path):
    script = ("import ovra.tessel as t; print(t.SERVER_FILENAME, t.__version__, "
              "hasattr(t, '__file__'), t.IS_LINUX, t.Server32.__module__)\n")
    done = run_server(["-i"], tmp_path, script)
    assert done.stdout.split(">>> ")[1].strip() == "server32-linux 0.6.0 False True ovra.tessel"


def recorded(args, modules_dir, tmp_path, module="recorder.py"):
    record = tmp_path / "record.txt"
    done = run_server(["-m", str(modules_dir / module), *args], tmp_path,
                      env={"TESSEL_TEST_RECORD": str(record)})
    assert done.stderr == "ValueError: recorded\n" + CANNOT_START + "\n"
    return ast.literal_eval(record.read_text()) if module == "recorder.py" else record.read_text()


@pytest.mark.parametrize("args, received", [
    ([], ("Recorder", "127.0.0.1", 8080, False, {})),
    (["-p", "08080", "-H", "localhost", "-q"], ("Recorder", "localhost", "08080", True, {})),
    (["-k", "a=1; b = two ;c;=4;d=e=f;;"],
     ("Recorder", "127.0.0.1", 8080, False, {"a": "1", "b": "two", "c": "", "d": "e"})),
    (["--kwargs=a=1;a=2", "--po=1"], ("Recorder", "127.0.0.1", "1", False, {"a": "2"})),
])
def test_server_class_receives_host_port_quiet_and_keyword_options(args, received, modules_dir,
                                                                    tmp_path):
    assert recorded(args, modules_dir, tmp_path) == received


def test_class_choice_is_by_name_in_code_point_order(modules_dir, tmp_path):
    assert recorded([], modules_dir, tmp_path, module="two_classes.py") == "Alpha"


def test_every_run_needs_the_driver_when_the_daq_layer_is_built_in(tmp_path):
    lonely = tmp_path / "server32-linux"  # no kolvane.so beside it
    shutil.copy(SERVER, lonely)
    done = subprocess.run([str(lonely), "--version"], capture_output=True, text=True,
                          cwd=tmp_path, timeout=PROCESS_WAIT)
    if done.returncode == 0:
        pytest.skip("this server has no DAQ layer")
    assert done.returncode == 255
    assert done.stdout == ""
    assert done.stderr.startswith("OSError: ")
    assert done.stderr.endswith("\n" + CANNOT_START + "\n")


@pytest.mark.parametrize("form", ["recorder", "recorder.py", "C:\\nowhere\\recorder.py",
                                  "./recorder.py", "{modules}/recorder.py"])
def test_module_name_forms(form, modules_dir, tmp_path):
    record = tmp_path / "record.txt"
    done = run_server(["-m", form.format(modules=modules_dir)], modules_dir,
                      env={"TESSEL_TEST_RECORD": str(record)})
    assert done.stderr == "ValueError: recorded\n" + CANNOT_START + "\n"
    assert ast.literal_eval(record.read_text())[0] == "Recorder"


def test_module_suffix_is_case_sensitive(modules_dir):
    done = run_server(["-m", "recorder.PY"], modules_dir)
    assert done.stderr.startswith("ImportError: No module named 'recorder.PY'")
    assert done.returncode == 255
