"""raw.py: the container image functions run on each node by the cluster helper (host stand-in).

Both call the node's Docker command-line client with an argument list (never
a shell) and answer a boolean, which is what the caller collects per node.
"""
import logging
import subprocess

logger = logging.getLogger(__name__)


def _is_option(image):
    """A reference beginning with "-" would be read by the client as an option."""
    return isinstance(image, (str, bytes)) and image[:1] in ("-", b"-")


def _docker(*args):
    """The finished client process, or None when the client cannot be started here or outlasts its
    deadline (the serving setting docker_timeout)."""
    from brindlex.serving.config import settings

    try:
        return subprocess.run(["docker", *args], capture_output=True, text=True, timeout=settings.docker_timeout)
    except subprocess.TimeoutExpired:
        logger.warning("docker %s timed out after %g seconds", args[0], settings.docker_timeout)
        return None
    except OSError as e:
        logger.warning("Cannot run the docker client: %s", e)
        return None


def check_image_pulled_on_node(image):
    """Whether this node's Docker holds `image`."""
    if _is_option(image):
        return False
    done = _docker("image", "inspect", image)
    return done is not None and done.returncode == 0


def pull_image_on_node(image):
    """Pull `image` with this node's Docker client; whether the pull worked."""
    if _is_option(image):
        logger.warning("Invalid image reference: %s", image)
        return False
    done = _docker("pull", image)
    if done is None:
        return False
    if done.returncode != 0:
        logger.warning("docker pull %s failed: %s", image, done.stderr.strip())
    return done.returncode == 0
