# solvane.pyi: the common base model of the platform's API records.
from typing import Any

from pydantic import BaseModel as _PydanticBaseModel
from typing_extensions import Self

PydanticBaseModel = _PydanticBaseModel

class BaseModel(PydanticBaseModel):
    @classmethod
    def model_validate(cls, *args: Any, **kwargs: Any) -> Self: ...
    @classmethod
    def from_orm(cls, *args: Any, **kwargs: Any) -> Self: ...

    class Config:
        from_attributes: bool
