# data_ombrine.pyi: the DataHub catalog plugin.
import logging as logging
import os as os
import re as re
from typing import Any, Dict, Iterable, Iterator, List, Optional, Union

import requests as requests
from datahub.emitter.mce_builder import (
    make_container_urn as make_container_urn,
    make_dataset_urn as make_dataset_urn,
    make_user_urn as make_user_urn,
)
from datahub.emitter.mcp import MetadataChangeProposalWrapper as MetadataChangeProposalWrapper
from datahub.emitter.mcp_builder import (
    BucketKey as BucketKey,
    ContainerKey as ContainerKey,
    FolderKey as FolderKey,
    KeyType as KeyType,
    add_dataset_to_container as add_dataset_to_container,
    gen_containers as gen_containers,
)
from datahub.emitter.rest_emitter import DataHubRestEmitter as DataHubRestEmitter
from datahub.ingestion.api.workunit import MetadataWorkUnit as MetadataWorkUnit
from datahub.ingestion.graph.client import (
    DataHubGraph as DataHubGraph,
    DatahubClientConfig as DatahubClientConfig,
)
from datahub.ingestion.source.aws.s3_util import (
    get_bucket_name as get_bucket_name,
    get_bucket_relative_path as get_bucket_relative_path,
    get_s3_prefix as get_s3_prefix,
    is_s3_uri as is_s3_uri,
)
from datahub.ingestion.source.common.subtypes import DatasetContainerSubTypes as DatasetContainerSubTypes
from datahub.ingestion.source.data_lake_common.data_lake_utils import ContainerWUCreator as ContainerWUCreator
from datahub.ingestion.source.gcs.gcs_utils import (
    get_gcs_bucket_name as get_gcs_bucket_name,
    get_gcs_bucket_relative_path as get_gcs_bucket_relative_path,
    get_gcs_prefix as get_gcs_prefix,
    is_gcs_uri as is_gcs_uri,
)
from datahub.metadata.schema_classes import (
    DatasetPropertiesClass as DatasetPropertiesClass,
    OwnerClass as OwnerClass,
    OwnershipClass as OwnershipClass,
    OwnershipTypeClass as OwnershipTypeClass,
    StatusClass as StatusClass,
)

from brindlex.services.catalog.config import settings as settings
from brindlex.services.catalog.exceptions import (
    CatalogException as CatalogException,
    SecretExistsError as SecretExistsError,
)
from brindlex.util.config import RuntimeConfig as RuntimeConfig

PLATFORM_S3: str
PLATFORM_GCS: str

class DataPlugin:
    """
    Data plugin for interacting with DataHub service.
    """

    logger: logging.Logger
    datahub_config: DatahubClientConfig
    emitter: DataHubRestEmitter
    client: DataHubGraph
    def __init__(
        self,
        server: Optional[str] = None,
        token: Optional[str] = None,
        timeout_sec: Optional[int] = None,
        retry_status_codes: Optional[List[int]] = None,
        retry_max_times: Optional[int] = None,
        extra_headers: Optional[Dict[str, str]] = None,
        ca_certificate_path: Optional[str] = None,
        client_certificate_path: Optional[str] = None,
        disable_ssl_verification: Optional[bool] = False,
    ) -> None: ...
    def secret_exists(self, secret_name: str, bearer_token: Optional[str] = None) -> bool: ...
    def get_secret_value(self, secret_name: str, bearer_token: Optional[str] = None) -> Optional[str]: ...
    def create_secret(
        self, secret_name: str, secret_value: str, bearer_token: Optional[str] = None, clobber: Optional[bool] = False
    ) -> None: ...
    def dataset_urn(self, dataset_name: str, platform: str, environment: str) -> str: ...
    def custom_properties(self, dataset_details: Any) -> Dict[str, Any]: ...
    def create_dataset(
        self,
        dataset_name: str,
        platform: str,
        environment: str = ...,
        description: str = "",
        owners: List[str] = ...,
        status: str = ...,
        location: Optional[str] = None,
        additional_properties: Optional[Dict[str, Any]] = None,
    ) -> str: ...
    def delete_dataset(self, dataset_urn: str, hard: bool = False) -> None: ...
    def get_datasets(
        self,
        query: str,
        platform: Optional[str] = None,
        environment: Optional[str] = ...,
        owners: Optional[List[str]] = None,
        container: Optional[str] = None,
        **kwargs: Any,
    ) -> Iterator[str]: ...
    def platform_from_urn(self, urn: str) -> str: ...
    def dataset_names(self, datasets: Iterator[str]) -> Iterator[str]: ...
    def get_dataset_details(self, datasets: Union[str, List[str]]) -> List[Dict[str, Any]]: ...
    def list_datasets(
        self, platform: Optional[str] = None, environment: Optional[str] = None, *args: Any, **kwargs: Any
    ) -> List[Dict[str, Any]]: ...
    def get_containers(
        self, query: str, platform: Optional[str] = None, environment: Optional[str] = None, *args: Any, **kwargs: Any
    ) -> Iterable[str]: ...
    def get_container_contents(self, container: str) -> List[str]: ...
    def get_folder_contents(self, folder: str) -> List[str]: ...
    @staticmethod
    def get_bucket_name(path: str) -> str: ...
    @staticmethod
    def gen_container_key(bucket_name: str, platform: str, location: str, uri_or_path: str, env: str = "PROD") -> str: ...
    def gen_folder_key(self, platform: str, abs_path: str, env: str = "PROD") -> FolderKey: ...
    @staticmethod
    def gen_bucket_key(bucket_name: str, platform: str, location: str, env: str = "PROD") -> str: ...
    def add_path_to_dataset(
        self,
        path: str,
        dataset_urn: str,
        platform: Optional[str] = None,
        env: str = ...,
        location: str = ...,
        recursive: bool = False,
        secrets: Optional[Dict[str, str]] = None,
        extract_parquet_metadata: bool = True,
        **kwargs: Any,
    ) -> Iterator[MetadataWorkUnit]: ...
    def create_containers(
        self,
        container_key: str,
        name: str,
        platform: str,
        location: str,
        env: str,
        dataset_urn: str,
        parent_container_key: Optional[ContainerKey] = None,
    ) -> Iterable[MetadataWorkUnit]: ...
    def flush_catalog(self) -> None: ...
