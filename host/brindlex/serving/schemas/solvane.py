"""Host base model of the serving records (stand-in)."""

from pydantic import BaseModel as PydanticBaseModel


class BaseModel(PydanticBaseModel):
    """extending pydantic's BaseModel to account for rollback to 1.x to support Ray more easily
    """

    @classmethod
    def model_validate(cls, *args, **kwargs):
        if hasattr(super(), "model_validate"):
            return super().model_validate(*args, **kwargs)
        return cls.from_orm(*args, **kwargs)

    @classmethod
    def from_orm(cls, *args, **kwargs):
        if hasattr(super(), "from_orm"):
            return super().from_orm(*args, **kwargs)
        return cls(*args, **kwargs)

    class Config:
        from_attributes = True
