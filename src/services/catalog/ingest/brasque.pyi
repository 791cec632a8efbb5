# brasque.pyi: schema mapping and row count of parquet files, on local disk and in S3 buckets.
import json as json
import logging as logging
import os as os
import shutil as shutil
import tempfile as tempfile
from typing import Any, Dict, Optional, Tuple

import boto3 as boto3
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

logger: logging.Logger

def check_for_common_metadata(file_path: str, max_parent_levels: int = 1) -> Optional[str]: ...
def get_schema_and_row_count_from_file(file_path: str, max_parent_levels: int = 1) -> Tuple[Dict[str, Any], int]: ...
def schema_to_dict(schema: pa.Schema) -> Dict[str, Any]: ...
def is_parquet_file(file_path: str) -> bool: ...
def check_for_s3_common_metadata(s3_client: Any, bucket: str, key: str, max_parent_levels: int = 1) -> Optional[str]: ...
def get_schema_and_row_count_from_s3(
    s3_client: Any,
    bucket: str,
    key: str,
    access_key_id: Optional[str] = None,
    secret_access_key: Optional[str] = None,
    endpoint_url: Optional[str] = None,
    region: Optional[str] = None,
    max_parent_levels: int = 1,
) -> Tuple[Dict[str, Any], int]: ...
