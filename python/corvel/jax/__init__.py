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
Importing this package touches no JAX device, so the number of CPU devices can
still be chosen afterwards.

Every public name is importable from here; the private modules hold the
layers: ``_errors``, ``_results`` (the NamedTuples evaluations return),
``_targets`` (the table of targets), ``_registration`` (their registration
with JAX), ``_rows`` (operands as rows), ``_calls`` (the custom calls and their
batching), ``_derivatives`` (their derivative rules), ``_sharding`` (a call
per shard), ``_models`` (loading, models, direct evaluation),
``_batches`` (prepared batches), ``_samples`` (many samples of one circuit's
devices in one batch, run a handle at a time), ``_lockstep`` (sparse LU of
many matrices with one pattern, in lockstep) and ``_assembly`` (compact
results placed into dense rows or a caller's global system, and the stamping maps that
place a circuit's batches into it).
"""

from ._assembly import (GROUND, StampingMaps, SystemAssembly, SystemContribution, SystemPattern,
                        add_to_system, dense_from_compact, source_slot, stamping_maps)
from ._batches import Batch
from ._registration import register_targets
from ._targets import TARGETS
from ._errors import CorvelError, LoadError, ParameterError, SetupError
from ._lockstep import LockstepLU
from ._models import ANALYSES, Model, library_path, load
from ._results import (ArrayLike, CompactEvaluation, Evaluation, LimitedCompactEvaluation,
                       LimitedEvaluation, OperatingPointEvaluation, Residual)
from ._samples import SampleBatch, map_samples, sample_shards

# Every public name but ArrayLike, the annotation alias of the signatures
# (importable, but a star import should not shadow jax.typing.ArrayLike).
__all__ = [
    # loading and models
    "load", "Model", "Batch", "library_path", "ANALYSES",
    # results
    "Evaluation", "CompactEvaluation", "Residual", "LimitedEvaluation", "LimitedCompactEvaluation",
    "OperatingPointEvaluation",
    # assembly of compact results
    "dense_from_compact", "add_to_system", "SystemContribution", "SystemAssembly",
    # stamping maps of a circuit
    "stamping_maps", "StampingMaps", "SystemPattern", "GROUND", "source_slot",
    # many samples of one circuit
    "SampleBatch", "map_samples", "sample_shards", "LockstepLU",
    # errors
    "CorvelError", "LoadError", "ParameterError", "SetupError",
    # custom-call targets
    "register_targets", "TARGETS",
]
