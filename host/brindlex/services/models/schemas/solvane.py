"""solvane.py: the record base of the models schema package (host stand-in).

The host's schema packages share one record base; this one is the serving
package's.
"""
from brindlex.serving.schemas.solvane import BaseModel

__all__ = ["BaseModel"]
