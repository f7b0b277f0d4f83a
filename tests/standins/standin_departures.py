"""Tells every way a stand-in's public names depart from a real library's API listing.

A stand-in may have less than the real library, never something else: no name the real one
lacks, no parameter it lacks or names differently, no other default, no constructor where it
has none, no assignment to what it only lets read, no special method (``__len__``) it lacks.
"""

import inspect
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType

from gpu_libraries import STANDINS
from real_api_listings import Entry, Listing, signature_problem

# What every pybind11 enumeration member has, beside the members.
ENUM_ATTRIBUTES = {"name", "value"}


@dataclass(frozen=True)
class Rules:
    """What one library's listing leaves out.

    ``unlisted_names``: real names the listing does not record (dotted, as the listing's are).
    ``special_methods(class_name, listing)``: the special methods of a class to hold against the
    listing; the others (operators, ``__repr__``) are not recorded there.
    """

    unlisted_names: frozenset = frozenset()
    special_methods: Callable[[str, Listing], set] = lambda name, listing: set()


# What a stand-in has


def public_names(module: ModuleType, covered_submodules=frozenset()) -> list:
    """(dotted name, object) for each public name of a stand-in package and of its public submodules.

    A submodule the listing does not cover (``cupy.cuda.stream``) adds only what the stand-in
    defines there and exposes nowhere else: everything else it holds is imported.
    """
    covered, uncovered = [], []
    _collect(module, "", covered, uncovered, covered_submodules)
    exposed = {id(value) for _, value in covered}
    return covered + [(name, value) for name, value in uncovered if id(value) not in exposed]


def _collect(module: ModuleType, prefix: str, covered: list, uncovered: list, covered_submodules) -> None:
    is_covered = prefix == "" or prefix[:-1] in covered_submodules
    for name, value in sorted(vars(module).items()):
        if name.startswith("_"):
            continue
        if isinstance(value, ModuleType):
            if value.__name__ == f"{module.__name__}.{name}":
                _collect(value, f"{prefix}{name}.", covered, uncovered, covered_submodules)
        elif is_covered:
            covered.append((prefix + name, value))
        elif getattr(value, "__module__", None) == module.__name__:
            uncovered.append((prefix + name, value))


def is_standin_class(cls: type) -> bool:
    """Whether a class comes from a stand-in rather than from Python or NumPy (``cupy.float32``)."""
    module = sys.modules.get(cls.__module__)
    # The TensorRT stand-in names the real extension module, which is not imported here.
    return module is None or Path(getattr(module, "__file__", None) or "/").resolve().is_relative_to(STANDINS)


def class_members(cls: type, special_methods) -> dict:
    """The attributes a stand-in class defines itself or takes from its stand-in bases, by name."""
    members = {}
    for klass in reversed(cls.__mro__):
        if not is_standin_class(klass):
            continue
        for name, value in vars(klass).items():
            if not name.startswith("_") or name in special_methods:
                members[name] = value
    return members


# Comparing one name


def problems_of(name: str, value, listing: Listing, rules: Rules) -> list[str]:
    """Every way the stand-in's ``value`` at ``name`` departs from the real library."""
    entry = listing.get(name)
    if entry is None:
        return [] if name in rules.unlisted_names else [f"{name}: not in the real library"]
    problems = value_problems(name, value, entry, rules)
    if isinstance(value, type) and is_standin_class(value) and entry.kind != "enum":
        problems += class_problems(name, value, listing, rules)
    return problems


def value_problems(name: str, value, entry: Entry, rules: Rules) -> list[str]:
    if entry.kind == "enum":
        return enum_problems(name, value, entry, rules)
    if entry.kind in ("no constructor", "present") or (entry.kind == "class" and not entry.overloads):
        return []
    if entry.kind == "value":
        if repr(value) != entry.value:
            return [f"{name}: is {value!r}, the real one {entry.value}"]
        return []
    if entry.kind == "property":
        return property_problems(name, value, entry)
    if not callable(value):
        return [f"{name}: is not callable, the real one is a {entry.kind}"]
    if entry.kind == "staticmethod" and not isinstance(value, staticmethod):
        return [f"{name}: is no staticmethod"]
    if not entry.overloads:
        return []
    problem = signature_problem(_signature(value), entry.overloads)
    return [] if problem is None else [f"{name}: {problem}"]


def property_problems(name: str, value, entry: Entry) -> list[str]:
    if isinstance(value, property):
        if value.fset is not None and not entry.writable:
            return [f"{name}: can be assigned, the real one is read-only"]
        return []
    if callable(value) or hasattr(value, "__set__"):
        return [f"{name}: is a {type(value).__name__}, the real one a property"]
    # A class constant reads as the real property does.
    return []


def _signature(value) -> inspect.Signature:
    if isinstance(value, (staticmethod, classmethod)):
        value = value.__func__
    if isinstance(value, type) and value.__init__ is object.__init__:
        return inspect.Signature()
    return inspect.signature(value)


# A class without an __init__ of its own is constructed with no arguments.
_NO_INIT = inspect.Signature([inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)])


def class_problems(name: str, cls: type, listing: Listing, rules: Rules) -> list[str]:
    problems = []
    real_bases = _real_bases(listing, name)
    for base in cls.__mro__[1:]:
        base_name = base.__qualname__
        if base is not object and base_name in listing and listing[base_name].kind == "class":
            if base_name not in real_bases:
                problems.append(f"{name}: derives from {base_name}, the real one does not")
    for member, value in class_members(cls, rules.special_methods(name, listing)).items():
        if member == "__init__" and _has_no_constructor(listing, name):
            continue
        if member == "__hash__":
            problems += _hash_problems(name, value, listing)
            continue
        entry = listing.find(name, member)
        if entry is None:
            if f"{name}.{member}" not in rules.unlisted_names:
                problems.append(f"{name}.{member}: not in the real library")
            continue
        problems += value_problems(f"{name}.{member}", value, entry, rules)
    if _has_no_constructor(listing, name):
        problems += _constructor_problems(name, cls)
    elif "__init__" not in class_members(cls, {"__init__"}) and (init := listing.find(name, "__init__")):
        problem = init.overloads and signature_problem(_NO_INIT, init.overloads)
        if problem:
            problems.append(f"{name}.__init__: {problem}")
    return problems


def _real_bases(listing: Listing, name: str) -> set[str]:
    bases, pending = set(), list(listing[name].bases) if name in listing else []
    while pending:
        base = pending.pop()
        if base not in bases:
            bases.add(base)
            pending += listing[base].bases if base in listing else []
    return bases


def _has_no_constructor(listing: Listing, name: str) -> bool:
    entry = listing.find(name, "__init__")
    return entry is not None and entry.kind == "no constructor"


def _constructor_problems(name: str, cls: type) -> list[str]:
    try:
        cls()
    except TypeError as error:
        if "No constructor defined" in str(error):
            return []
        return [f"{name}: constructing it raises {error!r}, the real one has no constructor"]
    return [f"{name}: can be constructed, the real one has no constructor"]


def _hash_problems(name: str, value, listing: Listing) -> list[str]:
    # Unhashable is never laxer; hashable where the real class is not is.
    entry = listing.find(name, "__hash__")
    if value is not None and entry is not None and entry.value == "None":
        return [f"{name}: is hashable, the real one is not"]
    return []


def enum_problems(name: str, cls, entry: Entry, rules: Rules) -> list[str]:
    if not isinstance(cls, type):
        return [f"{name}: is no enumeration type"]
    members = _enum_members(cls)
    problems = []
    for member, value in sorted(members.items()):
        if member not in entry.members:
            problems.append(f"{name}.{member}: not in the real enumeration")
        elif entry.members[member] is not None and value != entry.members[member]:
            problems.append(f"{name}.{member}: is {value}, the real one {entry.members[member]}")
    for attribute in class_members(cls, ()):
        if attribute not in members.keys() | ENUM_ATTRIBUTES and f"{name}.{attribute}" not in rules.unlisted_names:
            problems.append(f"{name}.{attribute}: not in the real enumeration")
    return problems


def _enum_members(cls: type) -> dict[str, int]:
    members = getattr(cls, "__members__", None)
    if members is None:
        members = {name: value for name, value in vars(cls).items() if isinstance(value, cls)}
    return {name: int(getattr(member, "value", member)) for name, member in members.items()}


def with_values_ignored(listing: Listing) -> Listing:
    """The listing with enumeration values left out: they changed from 10.x to 11.x, names did not."""
    ignored = Listing(listing.version)
    for name, entry in listing.items():
        if entry.kind == "enum":
            entry = Entry("enum", members={member: None for member in entry.members})
        ignored[name] = entry
    return ignored
