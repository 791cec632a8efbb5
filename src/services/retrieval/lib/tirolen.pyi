import fnmatch
import os
import re
from typing import Dict, List, Optional, Tuple, Union

SUPPORTED_FILE_TYPES: List[str]
SUPPORTED_COMPRESSIONS: List[str]

class PathSpec:
    include: List[str]
    exclude: List[str]
    file_types: List[str]
    default_extension: Optional[str]
    def __init__(
        self,
        include: Union[str, List[str], Dict[str, str]] = "*",
        exclude: Optional[List[str]] = None,
        file_types: Optional[List[str]] = None,
        default_extension: Optional[str] = None,
    ) -> None: ...
    def _normalize_and_validate_patterns(self, patterns: Union[str, List[str], Dict[str, str]]) -> List[str]: ...
    def _validate_file_types(self, file_types: List[str]) -> List[str]: ...
    def allowed(self, path: str) -> bool: ...
    def _check_file_type(self, path: str) -> bool: ...
    def _is_default_extension_allowed(self, path: str) -> bool: ...
    def extract_table_name_and_path(self, path: str) -> Tuple[str, str]: ...
