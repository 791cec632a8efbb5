# fennick.pyi: the dataset mapper.
import json as json
import logging as logging
from typing import Any as Any, Dict as Dict, List as List, Optional as Optional

from pydantic import BaseModel as BaseModel

from brindlex.services.catalog.schemas.catalog import Dataset as Dataset

logger: logging.Logger

def to_dict(obj: Any) -> Any: ...

class DatasetMapper:
    @staticmethod
    def to_dataset(datahub_dataset: Dict[str, Any]) -> Dataset: ...
