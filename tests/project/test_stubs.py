"""The stubs python/tessaro/*.pyi say what the modules have: the same classes with the same bases, and every
public method with the signature that inspect reads from the module itself (parameter names and kinds, order,
defaults and annotations, as text)."""

from __future__ import annotations

import ast
import importlib
import inspect
from dataclasses import dataclass

import cupy as cp
import pytest

from repository import REPOSITORY

STUBS = sorted((REPOSITORY / "python" / "tessaro").glob("*.pyi"))


@dataclass(frozen=True)
class Parameter:
    name: str
    kind: str
    default: str | None
    annotation: str | None


@dataclass(frozen=True)
class Signature:
    parameters: tuple[Parameter, ...]
    returns: str | None


def _text(node: ast.expr | None) -> str | None:
    return None if node is None else ast.unparse(node)


def stub_signature(function: ast.FunctionDef) -> Signature:
    arguments = function.args
    positional = [*arguments.posonlyargs, *arguments.args]
    # Defaults belong to the last positional parameters.
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    kinds = ["POSITIONAL_ONLY"] * len(arguments.posonlyargs) + ["POSITIONAL_OR_KEYWORD"] * len(arguments.args)
    parameters = [
        Parameter(node.arg, kind, _text(default), _text(node.annotation))
        for node, kind, default in zip(positional, kinds, defaults)
    ]
    if arguments.vararg:
        parameters.append(Parameter(arguments.vararg.arg, "VAR_POSITIONAL", None, _text(arguments.vararg.annotation)))
    parameters += [
        Parameter(node.arg, "KEYWORD_ONLY", _text(default), _text(node.annotation))
        for node, default in zip(arguments.kwonlyargs, arguments.kw_defaults)
    ]
    if arguments.kwarg:
        parameters.append(Parameter(arguments.kwarg.arg, "VAR_KEYWORD", None, _text(arguments.kwarg.annotation)))
    return Signature(tuple(parameters), _text(function.returns))


def _annotation_text(annotation) -> str | None:
    if annotation is inspect.Parameter.empty:
        return None
    # The modules keep their annotations as the text the stub has; an object would be shown by its name.
    return annotation if isinstance(annotation, str) else inspect.formatannotation(annotation)


def runtime_signature(function) -> Signature:
    signature = inspect.signature(function)
    parameters = tuple(
        Parameter(
            parameter.name,
            parameter.kind.name,
            None if parameter.default is inspect.Parameter.empty else repr(parameter.default),
            _annotation_text(parameter.annotation),
        )
        for parameter in signature.parameters.values()
    )
    return Signature(parameters, _annotation_text(signature.return_annotation))


def stub_classes(path) -> dict[str, ast.ClassDef]:
    return {node.name: node for node in ast.parse(path.read_text()).body if isinstance(node, ast.ClassDef)}


def stub_functions(scope: ast.Module | ast.ClassDef) -> dict[str, ast.FunctionDef]:
    return {node.name: node for node in scope.body if isinstance(node, ast.FunctionDef)}


def is_public(name: str) -> bool:
    return not name.startswith("_") or name == "__init__"


def module_of(path):
    return importlib.import_module(f"tessaro.{path.stem}")


def runtime_methods(cls: type) -> dict[str, object]:
    """The functions the class itself defines, in definition order."""
    return {name: value for name, value in vars(cls).items() if callable(value) and is_public(name)}


def function_cases() -> list:
    """Every function a stub declares: at module level (no class name), then each class's methods."""
    cases = []
    for path in STUBS:
        functions = {None: stub_functions(ast.parse(path.read_text()))}
        functions |= {name: stub_functions(stub_class) for name, stub_class in stub_classes(path).items()}
        for class_name, stubbed in functions.items():
            owner = path.stem if class_name is None else f"{path.stem}.{class_name}"
            cases += [pytest.param(path, class_name, name, id=f"{owner}.{name}") for name in stubbed]
    return cases


def test_the_stubs_are_found():
    assert {"detection.pyi", "swap.pyi"} <= {path.name for path in STUBS}


@pytest.mark.parametrize("path", [pytest.param(path, id=path.stem) for path in STUBS])
def test_a_stub_has_the_classes_and_functions_of_its_module_with_their_bases_and_methods_in_order(path):
    module = module_of(path)
    classes = {
        name: value
        for name, value in vars(module).items()
        if isinstance(value, type) and value.__module__ == module.__name__
    }

    stubbed = stub_classes(path)
    assert list(stubbed) == list(classes)
    for name, stub_class in stubbed.items():
        assert [ast.unparse(base) for base in stub_class.bases] == [base.__name__ for base in classes[name].__bases__]
        assert [method for method in stub_functions(stub_class) if is_public(method)] == list(
            runtime_methods(classes[name])
        )
    module_functions = [
        name
        for name, value in vars(module).items()
        if inspect.isroutine(value) and is_public(name) and value.__module__ == module.__name__
    ]
    assert [name for name in stub_functions(ast.parse(path.read_text())) if is_public(name)] == module_functions


@pytest.mark.parametrize("path, class_name, function_name", function_cases())
def test_a_stubbed_function_has_the_signature_inspect_reads_from_the_module(path, class_name, function_name):
    module = module_of(path)
    if class_name is None:
        function, scope = getattr(module, function_name), ast.parse(path.read_text())
    else:
        function, scope = getattr(module, class_name).__dict__[function_name], stub_classes(path)[class_name]

    assert stub_signature(stub_functions(scope)[function_name]) == runtime_signature(function)


STUB_OF_A_MODULE = """
class Detector(Base):
    def forward(self, image: cp.ndarray, threshold: float = 0.5, *, scale: int = 2) -> list[cp.ndarray]: ...
"""


class Detector:
    def forward(self, image: cp.ndarray, threshold: float = 0.5, *, scale: int = 2) -> list[cp.ndarray]:
        raise NotImplementedError


def _forward_stub(source: str = STUB_OF_A_MODULE) -> ast.FunctionDef:
    return stub_functions(ast.parse(source).body[0])["forward"]


@pytest.mark.parametrize(
    "stub_line",
    [
        pytest.param(
            "def forward(self, image: cp.ndarray, threshold: float = 0.25, *, scale: int = 2) -> list[cp.ndarray]: ...",
            id="another default",
        ),
        pytest.param(
            "def forward(self, image: cp.ndarray, threshold: int = 0.5, *, scale: int = 2) -> list[cp.ndarray]: ...",
            id="another annotation",
        ),
        pytest.param(
            "def forward(self, threshold: float = 0.5, image: cp.ndarray = None, *, scale: int = 2)"
            " -> list[cp.ndarray]: ...",
            id="another order",
        ),
        pytest.param(
            "def forward(self, image: cp.ndarray, threshold: float = 0.5, scale: int = 2) -> list[cp.ndarray]: ...",
            id="keyword-only lost",
        ),
        pytest.param(
            "def forward(self, image: cp.ndarray, threshold: float = 0.5, *, scale: int = 2) -> cp.ndarray: ...",
            id="another return annotation",
        ),
        pytest.param(
            "def forward(self, img: cp.ndarray, threshold: float = 0.5, *, scale: int = 2) -> list[cp.ndarray]: ...",
            id="another name",
        ),
    ],
)
def test_the_comparison_sees_every_difference_a_stub_can_have(stub_line):
    assert stub_signature(_forward_stub()) == runtime_signature(Detector.forward)

    assert stub_signature(_forward_stub(f"class Detector(Base):\n    {stub_line}\n")) != runtime_signature(
        Detector.forward
    )
