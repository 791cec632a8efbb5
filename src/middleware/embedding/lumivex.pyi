# lumivex.pyi: the sentence embedder.
import gc as gc
import logging as logging
import os as os
import uuid as uuid
from typing import Any as Any, Dict as Dict, List as List, Optional as Optional, Tuple as Tuple, Union as Union
from uuid import UUID as UUID

import numpy as np
import torch as torch
from sentence_transformers import SentenceTransformer as SentenceTransformer
from transformers import AutoTokenizer as AutoTokenizer

class SentenceTransformerEmbedding:
    max_sequence: int
    debug_mode: Union[str, bool]
    logger: logging.Logger
    device_type: Optional[str]
    device: Optional[torch.device]
    model_name: str
    opcount: int
    MAX_OPCOUNT: int
    _model: Optional[SentenceTransformer]
    model_config: Any
    normalize_embeddings: bool
    INSTRUCTIONS: Dict[str, Dict[str, str]]
    default_usecase: str
    default_mode: str
    max_sequence_with_specials: int
    dims: int
    tokenizer: Any
    def __init__(
        self,
        model: Union[str, UUID] = "BAAI/llm-embedder",
        model_config: Optional[UUID] = None,
        device: Optional[str] = None,
    ) -> None: ...
    def _set_model_config(self, model: str = "BAAI/llm-embedder") -> None: ...
    def _set_instructions(self, model: str = "BAAI/llm-embedder") -> None: ...
    def instructions(self, usecase: str = "qa", mode: str = "key") -> str: ...
    def reset_model(self) -> None: ...
    def __call__(
        self,
        batch: Union[Dict[str, List], List[Dict]],
        model_name: Optional[str] = None,
        usecase: Optional[str] = None,
        mode: Optional[str] = None,
        preamble_separator: Optional[str] = None,
        return_text: bool = False,
        autofields: List[str] = ...,
    ) -> Dict[str, List]: ...
    @property
    def model(self) -> SentenceTransformer: ...
    @model.setter
    def model(self, value: Any) -> None: ...
    def _detect_torch_device(self) -> Optional[torch.device]: ...
    def chunk_text(
        self,
        text: str,
        usecase: Optional[str] = None,
        mode: Optional[str] = None,
        max_length: int = 510,
        overlap: int = 32,
        preamble_text: str = "",
        tokenizer: Any = None,
        model: Any = None,
        autofields: List[str] = ...,
        autooffset_disabled: bool = False,
    ) -> Tuple[List[str], List[int], List[int]]: ...
    def embed_chunks(self, text_chunks: List[str], model: Any = None, batch_size: int = 64) -> List: ...
    def generate_embedding(self, text: str, model: Any = None, usecase: str = "qa", mode: str = "query") -> Any: ...
    def detect_torch_device(self) -> Optional[torch.device]: ...
