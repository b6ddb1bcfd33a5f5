"""corvel.jax: compiled device models as differentiable JAX functions.

``load`` opens a model library and returns a :class:`Model`. A model evaluates
any number of devices in one XLA custom call, under ``jax.jit``, ``jax.vmap``
(nested too) and ``jax.shard_map``; :meth:`Model.residual` is differentiable
with respect to the voltages. :meth:`Model.prepare` sets devices up once and
returns a :class:`Batch` that evaluates them repeatedly.

Arrays follow the core's row layout. A voltage array has the model's nodes
(``Model.nodes``: terminals first, then internal nodes) on its last axis; every
axis before it is a device axis, and all of them are flattened into one row
axis for the call and restored afterwards. A parameter array has
``Model.param_names`` on its last axis (NaN: the model's default) and
broadcasts against the voltages' device axes.

JAX's 64-bit mode must be on (``jax.config.update("jax_enable_x64", True)``).
Importing this module touches no JAX device, so the number of CPU devices can
still be chosen afterwards.
"""

from ._assembly import SystemContribution, add_to_system, dense_from_compact
from ._batches import Batch
from ._calls import TARGETS, register_targets
from ._errors import CorvelError, LoadError, ParameterError, SetupError
from ._models import ANALYSES, Model, library_path, load
from ._results import ArrayLike, CompactEvaluation, Evaluation, Residual

__all__ = [
    "CorvelError", "LoadError", "ParameterError", "SetupError", "Model", "Batch", "Evaluation", "CompactEvaluation", "Residual", "load",
    "library_path",
    "register_targets", "TARGETS",
]
