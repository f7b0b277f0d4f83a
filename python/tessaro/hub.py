"""Models named on the Hugging Face model hub: ``hf:OWNER/REPO/PATH[@REVISION]`` in place of a file's path.

The file is downloaded through ``huggingface_hub`` into its own cache (``HF_HOME``, ``HF_HUB_CACHE``; by default
``~/.cache/huggingface/hub``) and read from there afterwards, offline too. Anything else is a path of the
user's, and nothing is downloaded for it. Needs the ``hub`` extra (``pip install 'tessaro[hub]'``).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

PREFIX = "hf:"
FORM = f"{PREFIX}OWNER/REPO/PATH[@REVISION]"


class HubError(Exception):
    """A hub reference that cannot be had: its message is a whole line for the user."""


@dataclass(frozen=True)
class HubReference:
    repository: str  # OWNER/REPO
    path: str  # the file's path inside the repository
    revision: str | None  # a branch, tag or commit; None for the repository's main branch

    def __str__(self) -> str:
        return f"{PREFIX}{self.repository}/{self.path}" + (f"@{self.revision}" if self.revision else "")


def is_hub_reference(model: os.PathLike | str) -> bool:
    return os.fspath(model).startswith(PREFIX)


def parse_reference(text: str) -> HubReference:
    """The reference `text` (``hf:OWNER/REPO/PATH[@REVISION]``); HubError for anything else after ``hf:``."""
    body = text[len(PREFIX) :]
    parts = body.split("/", 2)
    if len(parts) < 3 or not all(parts):
        raise HubError(f"{text} is not a model on the hub: name one as {FORM}")
    owner, name, rest = parts
    path, at, revision = rest.rpartition("@") if "@" in rest else (rest, "", "")
    if not path or (at and not revision):
        raise HubError(f"{text} is not a model on the hub: name one as {FORM}")
    return HubReference(f"{owner}/{name}", path, revision or None)


def model_file(model: os.PathLike | str, *, quiet: bool = False) -> Path:
    """The local file of `model`: a hub reference downloaded (or found in the cache), anything else as it is.

    `quiet` keeps huggingface_hub's own log to errors while it downloads: its warnings at each retry too.
    """
    if not is_hub_reference(model):
        return Path(model)
    reference = parse_reference(os.fspath(model))
    from huggingface_hub import hf_hub_download
    from huggingface_hub.utils import logging as hub_logging

    verbosity = hub_logging.get_verbosity()
    if quiet:
        hub_logging.set_verbosity_error()
    try:
        return Path(hf_hub_download(reference.repository, reference.path, revision=reference.revision))
    except Exception as error:
        raise HubError(f"cannot download {reference}: {_reason(error, reference)}") from None
    finally:
        hub_logging.set_verbosity(verbosity)


def _reason(error: BaseException, reference: HubReference) -> str:
    """What went wrong, in words: from huggingface_hub's own errors where it names them, else from the HTTP status
    or the connection failure beneath them."""
    from huggingface_hub import errors

    chain = _chain(error)
    revision = reference.revision or "main"
    # huggingface_hub 1.0 tells a file missing on the hub from one missing in the cache.
    remote_entry_missing = getattr(errors, "RemoteEntryNotFoundError", ())
    for cause in chain:
        if isinstance(cause, errors.GatedRepoError):
            return f"{reference.repository} is gated: accept its terms on the hub and log in (hf auth login)"
        if isinstance(cause, errors.RevisionNotFoundError):
            return f"{reference.repository} has no revision {revision}"
        if isinstance(cause, errors.RepositoryNotFoundError):
            return f"the hub has no repository {reference.repository}, or it is private (log in: hf auth login)"
        if isinstance(cause, remote_entry_missing):
            return f"{reference.repository} has no file {reference.path} at {revision}"
        status = getattr(getattr(cause, "response", None), "status_code", None)
        if status == 404:
            return f"not found (404): {reference.repository} or its file {reference.path} at {revision}"
        if status in (401, 403):
            return f"no access ({status}) to {reference.repository}: it is private or gated (log in: hf auth login)"
        if isinstance(status, int):
            return f"the hub answered {status}"
    if any(isinstance(cause, errors.OfflineModeIsEnabled) for cause in chain):
        return "it is not in the cache, and HF_HUB_OFFLINE is set"
    if isinstance(error, errors.LocalEntryNotFoundError):
        return "the hub cannot be reached, and the file is not in the cache: connect to the network once"
    return f"{type(error).__name__}: {error}"


def _chain(error: BaseException) -> list[BaseException]:
    chain: list[BaseException] = []
    current: BaseException | None = error
    while current is not None and current not in chain:
        chain.append(current)
        current = current.__cause__ or current.__context__
    return chain
