"""solvane.py: the common record base of the news schema package (host stand-in)."""
from pydantic import BaseModel as PydanticBaseModel


class BaseModel(PydanticBaseModel):
    """
    extending pydantic's BaseModel to account for rollback to 1.x to support Ray more easily
    """

    @classmethod
    def model_validate(cls, *args, **kwargs):
        parent = super(BaseModel, cls)
        if hasattr(parent, "model_validate"):
            return parent.model_validate(*args, **kwargs)
        return cls.from_orm(*args, **kwargs)

    @classmethod
    def from_orm(cls, *args, **kwargs):
        parent = super(BaseModel, cls)
        if hasattr(parent, "from_orm"):
            return parent.from_orm(*args, **kwargs)
        return cls(*args, **kwargs)

    class Config:
        from_attributes = True
