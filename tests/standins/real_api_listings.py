"""Reads the API listings of the real GPU libraries, and tells where a stand-in's name or signature departs from them.

The listings beside the repository (``../shared/gpu-libraries/``) record the real libraries as
they were inspected: TensorRT's every public name with its pybind11 signature, and the signatures
of the CuPy names this project uses. A listing becomes a ``Listing``: dotted names relative to the
library (``Builder.create_network``, ``cuda.Stream.use``) mapped to ``Entry`` objects. Then
``signature_problem`` says whether a stand-in's signature accepts only calls the real one accepts,
binding them the same way; the stand-in may leave optional parameters out, never add or rename one.
"""

import inspect
import re
from dataclasses import dataclass, field
from pathlib import Path

from repository import SHARED

LISTINGS = SHARED / "gpu-libraries"

POSITIONAL_ONLY = inspect.Parameter.POSITIONAL_ONLY
POSITIONAL_OR_KEYWORD = inspect.Parameter.POSITIONAL_OR_KEYWORD
VAR_POSITIONAL = inspect.Parameter.VAR_POSITIONAL
KEYWORD_ONLY = inspect.Parameter.KEYWORD_ONLY
VAR_KEYWORD = inspect.Parameter.VAR_KEYWORD
_POSITIONAL = (POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD)


@dataclass(frozen=True)
class Parameter:
    """One parameter of a real signature; ``default`` is its text as listed, None when it has none."""

    name: str
    kind: inspect._ParameterKind
    default: str | None = None

    @property
    def unnamed(self) -> bool:
        """pybind11 calls a parameter it was given no name for ``argN``; it cannot be passed by keyword."""
        return re.fullmatch(r"arg\d+", self.name) is not None


@dataclass
class Entry:
    """What the real library has at one name.

    ``kind`` is one of: "class", "enum", "method", "function", "staticmethod", "property", "value",
    "no constructor" (a class whose ``__init__`` pybind11 left undefined: it cannot be constructed)
    and "present" (a name known to exist, with nothing more listed).
    """

    kind: str
    # Callables: each overload's parameters; empty when the listing gives no signature.
    overloads: list[list[Parameter]] = field(default_factory=list)
    # Properties: whether they can be assigned.
    writable: bool = False
    # Values: their repr, and the name of their type.
    value: str | None = None
    type_name: str | None = None
    # Classes: the names of their bases in the library. Enumerations: their members and values.
    bases: list[str] = field(default_factory=list)
    members: dict[str, int] = field(default_factory=dict)


class Listing(dict):
    """Dotted name -> Entry, for one library; ``version`` is the release the listing was taken from."""

    def __init__(self, version: str) -> None:
        super().__init__()
        self.version = version

    def find(self, owner: str, name: str) -> Entry | None:
        """The entry for ``owner.name``, looking through the bases of the class ``owner`` as Python would."""
        seen = set()
        pending = [owner]
        while pending:
            current = pending.pop(0)
            if current in seen:
                continue
            seen.add(current)
            entry = self.get(f"{current}.{name}")
            if entry is not None:
                return entry
            owner_entry = self.get(current)
            if owner_entry is not None:
                pending += owner_entry.bases
        return None


# Reading signatures


def split_top_level(text: str, separator: str = ",") -> list[str]:
    """``text`` split at ``separator`` where it is outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, char in enumerate(text):
        if quote:
            if char == quote:
                quote = None
        elif char in "'\"":
            quote = char
        elif char in "([{<":
            depth += 1
        elif char in ")]}>" and not (char == ">" and text[i - 1] == "-"):
            depth -= 1
        elif char == separator and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [part.strip() for part in parts if part.strip()]


def parameter_list(signature: str) -> str:
    """The text between the parentheses of ``name(...) -> result``."""
    start = signature.index("(")
    depth = 0
    for i in range(start, len(signature)):
        if signature[i] in "([{":
            depth += 1
        elif signature[i] in ")]}":
            depth -= 1
            if depth == 0:
                return signature[start + 1 : i]
    raise ValueError(f"unbalanced parentheses in {signature!r}")


def parse_parameters(signature: str) -> list[Parameter]:
    """The parameters of a Python, pybind11 or Cython signature, with their kinds as Python sees them."""
    parameters = []
    kind = POSITIONAL_OR_KEYWORD
    for part in split_top_level(parameter_list(signature.replace("\\*", "*"))):
        if part == "/":
            parameters = [Parameter(p.name, POSITIONAL_ONLY, p.default) for p in parameters]
            continue
        if part == "*":
            kind = KEYWORD_ONLY
            continue
        if part.startswith("**"):
            parameters.append(Parameter(part[2:].split(":")[0].strip(), VAR_KEYWORD))
            continue
        if part.startswith("*"):
            parameters.append(Parameter(part[1:].split(":")[0].strip(), VAR_POSITIONAL))
            kind = KEYWORD_ONLY
            continue
        declaration, _, default = _partition_top_level(part, "=")
        # "name: annotation" (Python, pybind11) or "type name" (Cython).
        name = declaration.split(":")[0].strip().split()[-1]
        parameters.append(Parameter(name, kind, default.strip() if default else None))
    return parameters


def _partition_top_level(text: str, separator: str) -> tuple[str, str, str]:
    parts = split_top_level(text, separator)
    if len(parts) == 1:
        return parts[0], "", ""
    head = parts[0]
    return head, separator, text[len(head) :].strip()[1:]


def parse_overloads(text: str) -> list[list[Parameter]]:
    """Each overload of pybind11's "1. f(...) -> r || 2. f(...) -> r", or of a single signature."""
    return [parse_parameters(re.sub(r"^\d+\. ", "", overload.strip())) for overload in text.split(" || ")]


def is_signature(text: str, name: str) -> bool:
    return re.match(rf"^(\d+\. )?(\w+\.)?{re.escape(name)}\(", text) is not None


# The TensorRT listing: "ENUM X: A=0, B=1", "CLASS X bases=[...]", "  X.member: kind :: text",
# "  X.member: type = repr", "FUNC f :: text", "VALUE v = repr (type)".

_TENSORRT_MEMBER = re.compile(r"^  (?P<owner>\w+)\.(?P<name>\w+): (?P<rest>.*)$")
_TENSORRT_VALUE = re.compile(r"^(?P<type>[\w.]+) = (?P<value>.*)$")
_MODULE_VALUE = re.compile(r"^VALUE (?P<name>\w+) = (?P<value>.*) \((?P<type>[\w.]+)\)$")


def read_tensorrt_listing(path: Path) -> Listing:
    listing = Listing(re.search(r"tensorrt-([\d.]+)-api", path.name).group(1))
    for line in path.read_text().splitlines():
        if line.startswith("ENUM "):
            name, _, members = line[len("ENUM ") :].partition(": ")
            listing[name] = Entry("enum", members=_enum_members(members))
        elif line.startswith("CLASS "):
            name, _, bases = line[len("CLASS ") :].partition(" bases=")
            listing[name] = Entry("class", bases=re.findall(r"'(\w+)'", bases))
        elif line.startswith("FUNC "):
            name, _, text = line[len("FUNC ") :].partition(" :: ")
            listing[name] = Entry("function", overloads=_overloads_if_given(text, name))
        elif match := _MODULE_VALUE.match(line):
            listing[match["name"]] = Entry("value", value=match["value"], type_name=match["type"])
        elif match := _TENSORRT_MEMBER.match(line):
            listing[f"{match['owner']}.{match['name']}"] = _tensorrt_member(match["name"], match["rest"])
    _nested_enumerations(listing)
    return listing


def _enum_members(text: str) -> dict[str, int]:
    members = {}
    for member in split_top_level(text):
        name, _, value = member.partition("=")
        members[name.strip()] = int(value)
    return members


def _overloads_if_given(text: str, name: str) -> list[list[Parameter]]:
    text = text.strip()
    return parse_overloads(text.replace("tensorrt_bindings.tensorrt.", "")) if is_signature(text, name) else []


def _tensorrt_member(name: str, rest: str) -> Entry:
    kind, separator, text = rest.partition(" :: ")
    if separator:
        if kind.startswith("property"):
            return Entry("property", writable=kind == "property (rw)")
        if kind == "staticmethod":
            return Entry("staticmethod")
        return Entry("method", overloads=_overloads_if_given(text, name))
    match = _TENSORRT_VALUE.match(rest)
    if match is None:
        return Entry("present")
    if match["type"] == "wrapper_descriptor" and name == "__init__":
        return Entry("no constructor")
    if match["type"] == "pybind11_type":
        return Entry("enum")
    return Entry("value", value=match["value"], type_name=match["type"])


def _nested_enumerations(listing: Listing) -> None:
    """A class's enumeration (``ILogger.Severity``) gets the members listed beside it as class values."""
    for name, entry in list(listing.items()):
        if entry.kind != "enum" or "." not in name:
            continue
        owner, enum_name = name.rsplit(".", 1)
        for member_name, member in listing.items():
            if member_name.startswith(owner + ".") and member.kind == "value" and member.type_name == enum_name:
                entry.members[member_name.rsplit(".", 1)[1]] = int(re.search(r": (-?\d+)>$", member.value)[1])


# The CuPy listing: "cp.name(signature)", "cp.nameNO-SIG; doc0=name(signature)", "Class.method(signature)"
# and "name: present".

_CUPY_PREFIXES = {
    "cp.": "", "ndarray.": "ndarray.", "Stream.": "cuda.Stream.", "Event.": "cuda.Event.", "Device.": "cuda.Device.",
}  # fmt: skip
# The modules of each library whose listed names are functions, not members of a class.
_CUPY_MODULES = {"cupy": ("", "cuda", "cuda.runtime"), "cupyx": ("", "scipy", "scipy.ndimage")}
# How the listings describe a name that has no signature: "Stream.done: attribute".
_CUPY_DESCRIPTIONS = {"present": "present", "attribute": "property", "instance attribute": "present"}


def read_cupy_listing(*paths: Path, library: str = "cupy") -> Listing:
    """The CuPy listings merged into one; ``library`` "cupyx" reads their ``cupyx.`` names instead.

    Names a listing marks as absent stay out, so that a stand-in which has them departs.
    """
    listing = None
    for path in paths:
        lines = path.read_text().splitlines()
        if listing is None:
            listing = Listing(re.search(r"cupy ([\d.]+)", lines[0]).group(1))
        for line in lines[1:]:
            name, entry = _cupy_line(line)
            if entry is None or name.startswith("cupyx.") != (library == "cupyx"):
                continue
            listing[name.removeprefix("cupyx.")] = entry
    _owners_are_classes(listing, _CUPY_MODULES[library])
    return listing


def _cupy_line(line: str) -> tuple[str, Entry | None]:
    described = re.fullmatch(r"([\w.]+): ([\w ]+?)(?: \(\w+\))?", line)
    if described and described.group(2) in _CUPY_DESCRIPTIONS:
        return _cupy_name(described.group(1)), Entry(_CUPY_DESCRIPTIONS[described.group(2)])
    if described and described.group(2) == "absent":
        return described.group(1), None
    head, no_signature, doc = line.partition("NO-SIG; doc0=")
    if no_signature:
        name, signature = _cupy_name(head), re.sub(r"^\w+\.", "", doc)
    elif "(" in line.partition(":")[0]:
        start = line.index("(")
        name, signature = _cupy_name(line[:start]), line[start:]
    else:
        # A value shown by its repr ("Stream.null: <Stream 0 (device -1)> ptr 0").
        return _cupy_name(line.partition(":")[0]), Entry("present")
    short_name = name.rsplit(".", 1)[-1]
    if not signature.startswith(short_name):
        signature = short_name + signature
    return name, Entry("function", overloads=parse_overloads(signature))


def _cupy_name(listed: str) -> str:
    for prefix, replacement in _CUPY_PREFIXES.items():
        if listed.startswith(prefix):
            return replacement + listed[len(prefix) :]
    return listed


def _owners_are_classes(listing: Listing, modules: tuple[str, ...]) -> None:
    """Names with members listed are classes; their listed signature, if any, is that of the constructor."""
    for name in list(listing):
        owner = name.rpartition(".")[0]
        if owner in modules:
            continue
        if owner not in listing:
            listing[owner] = Entry("class")
        listing[owner].kind = "class"
        if listing[name].kind == "function":
            listing[name].kind = "method"


# Comparing signatures


def signature_problem(standin: inspect.Signature, overloads: list[list[Parameter]]) -> str | None:
    """None when the stand-in's signature conforms to one of the real overloads; else what departs.

    Conforming means that every call the stand-in accepts, the real library accepts and binds the
    same way: the same names in the same order, the same kinds, the same defaults. The stand-in may
    leave out optional parameters (trailing positional ones, keyword-only ones), not required ones.
    A default the real overload lacks is accepted where another overload takes the call without it.
    """
    parameters = list(standin.parameters.values())
    if len(overloads) > 1 and any(p.kind == VAR_POSITIONAL for p in parameters):
        return _dispatcher_problem(parameters, overloads)
    problems = [_overload_problem(parameters, real, overloads) for real in overloads]
    if None in problems:
        return None
    return problems[0] if len(problems) == 1 else " / ".join(f"overload {i + 1}: {p}" for i, p in enumerate(problems))


def _dispatcher_problem(standin: list, overloads: list[list[Parameter]]) -> str | None:
    """A stand-in taking ``*args`` chooses among the real overloads itself, as pybind11 does.

    Its named parameters before ``*args`` must be those all overloads begin with. It may not take
    ``**kwargs``: the real overloads take only their own parameters' names as keywords.
    """
    named = [p for p in standin if p.kind in _POSITIONAL]
    shortest = min(overloads, key=len)
    for index, parameter in enumerate(named):
        if index >= len(shortest):
            return f"parameter {parameter.name!r} (position {index}) is not one that every overload has"
        problem = _positional_problem(parameter, shortest[index], index)
        if problem is not None:
            return problem
    if any(p.kind == VAR_KEYWORD for p in standin):
        return "**kwargs takes any keyword; the real overloads take only their parameters' names"
    return None


def _overload_problem(standin: list, real: list[Parameter], overloads: list[list[Parameter]]) -> str | None:
    real_positional = [p for p in real if p.kind in _POSITIONAL]
    real_by_name = {p.name: p for p in real}
    real_kinds = {p.kind for p in real}
    used = set()
    standin_positional = [p for p in standin if p.kind in _POSITIONAL]
    for index, parameter in enumerate(standin_positional):
        if index >= len(real_positional):
            if VAR_POSITIONAL in real_kinds and (parameter.kind == POSITIONAL_ONLY or VAR_KEYWORD in real_kinds):
                continue
            return f"parameter {parameter.name!r} (position {index}) has no counterpart"
        counterpart = real_positional[index]
        used.add(counterpart.name)
        problem = _positional_problem(parameter, counterpart, index)
        if problem is None:
            problem = _default_problem(parameter, counterpart, index, overloads)
        if problem is not None:
            return problem
    for parameter in standin:
        if parameter.kind == KEYWORD_ONLY:
            counterpart = real_by_name.get(parameter.name)
            if counterpart is None or counterpart.kind not in (POSITIONAL_OR_KEYWORD, KEYWORD_ONLY):
                if VAR_KEYWORD in real_kinds:
                    continue
                return f"keyword-only parameter {parameter.name!r} is not a keyword of the real one"
            used.add(counterpart.name)
            problem = _default_problem(parameter, counterpart, None, overloads)
            if problem is not None:
                return problem
        elif parameter.kind in (VAR_POSITIONAL, VAR_KEYWORD) and parameter.kind not in real_kinds:
            taken = "positional" if parameter.kind == VAR_POSITIONAL else "keyword"
            return f"*{parameter.name} takes {taken} arguments the real one refuses"
    for counterpart in real:
        if counterpart.kind in (VAR_POSITIONAL, VAR_KEYWORD) or counterpart.default is not None:
            continue
        if counterpart.name not in used:
            return f"required parameter {counterpart.name!r} is missing"
    return None


def _positional_problem(parameter, counterpart: Parameter, index: int) -> str | None:
    # pybind11's unnamed parameters and the instance take any name: no caller can pass them by keyword.
    anonymous = counterpart.unnamed or (index == 0 and counterpart.name == "self")
    if not anonymous and parameter.name != counterpart.name:
        return f"parameter {index} is {parameter.name!r}, the real one {counterpart.name!r}"
    if counterpart.kind == POSITIONAL_ONLY and parameter.kind != POSITIONAL_ONLY and not anonymous:
        return f"parameter {parameter.name!r} can be passed by keyword, the real one only by position"
    return None


def _default_problem(parameter, counterpart: Parameter, index: int | None, overloads) -> str | None:
    has_default = parameter.default is not inspect.Parameter.empty
    if not has_default:
        if counterpart.default is not None:
            return f"parameter {parameter.name!r} has no default, the real one {counterpart.default}"
        return None
    if counterpart.default is None:
        if index is not None and any(_takes_exactly(o, index) for o in overloads):
            return None
        return f"parameter {parameter.name!r} has the default {parameter.default!r}, the real one none"
    if not defaults_equal(parameter.default, counterpart.default):
        return f"parameter {parameter.name!r} has the default {parameter.default!r}, the real one {counterpart.default}"
    return None


def _takes_exactly(overload: list[Parameter], count: int) -> bool:
    positional = [p for p in overload if p.kind in _POSITIONAL]
    return len(positional) >= count and all(p.default is not None for p in positional[count:])


def defaults_equal(value, listed: str) -> bool:
    """Whether a stand-in's default value is the one the listing prints."""
    if repr(value) == listed:
        return True
    if isinstance(value, type) and listed == f"<class '{value.__module__}.{value.__qualname__}'>":
        return True
    try:
        import ast

        literal = ast.literal_eval(listed)
    except (ValueError, SyntaxError):
        return False
    return type(literal) is type(value) and literal == value
