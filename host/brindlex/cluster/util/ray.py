"""ray.py: run a function once on every node of the Ray cluster (host stand-in)."""
import functools

import ray
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy


def alive_node_ids():
    """The ids of the cluster's alive nodes, in the order Ray lists them."""
    return [node["NodeID"] for node in ray.nodes() if node.get("Alive")]


@functools.cache
def _as_task(fn):
    # No CPU asked: a check or a pull must not wait behind the node's other work.
    return ray.remote(num_cpus=0)(fn)


def run_on_every_node(fn, *args, **kwargs):
    """fn(*args, **kwargs) as a Ray task pinned to each alive node; the results, one per node.

    Waits at most the serving setting docker_timeout (and a little for the
    scheduling): ray's GetTimeoutError otherwise."""
    from brindlex.serving.config import settings

    task = _as_task(fn)
    refs = [task.options(scheduling_strategy=NodeAffinitySchedulingStrategy(node_id=node_id, soft=False))
            .remote(*args, **kwargs) for node_id in alive_node_ids()]
    return ray.get(refs, timeout=settings.docker_timeout + 30)
