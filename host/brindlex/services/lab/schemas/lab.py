"""lab.py: the lab service's request records (host stand-in)."""
from typing import Any, Dict

from pydantic import BaseModel, Field


class CreateLabRequest(BaseModel):
    username: str
    # Docker limits of the lab container: "mem_limit" ("4096m") and "cpu_count".
    resources: Dict[str, Any] = Field(default_factory=dict)
