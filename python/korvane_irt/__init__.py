"""korvane_irt: item response theory analyses on top of the korvane kernels.

Fit dichotomous (1PL, 2PL, 3PL), polytomous (graded, generalized partial
credit, partial credit, rating scale, nominal) and mixed-format models by
marginal maximum likelihood, score persons, check
item fit and differential item functioning, simulate adaptive tests and draw
the usual pictures.  Input is any 2-D array-like (NumPy, lists, pandas,
masked arrays) with persons in rows and items in columns.

Examples
--------
>>> import korvane_irt as irt
>>> data = irt.datasets.load_lsat6()
>>> model = irt.fit(data, "2pl")
>>> scores = model.score(data, method="eap")
"""

from __future__ import annotations

from . import datasets, families
from ._intake import Responses, as_responses
from ._model import IRTModel, Scores
from ._quadrature import normal_grid
from .distributed import ClusterError, DaskResponses, read_responses
from .bankfile import load_model
from .errors import (DataWarning, InputTypeError, KernelError, KorvaneIRTError, MissingDependencyError,
                     ModelFileError, ParameterError, ResponseError)
from .fitting import fit, marginal_loglik
from . import plotting
from .cat import CATResult, simulate_cat
from .cat_session import CATSession, NextItem, next_item
from .diagnostics import ItemFitResult, LocalDependenceResult, item_fit, local_dependence
from .fitstats import (ComparisonResult, ModelFitResult, PersonFitResult, ReliabilityResult, compare, model_fit,
                       person_fit, reliability)
from .dif import DIFComparison, DIFResult, MHResult, dif
from .resampling import BootstrapResult, GibbsResult, bootstrap, gibbs

__all__ = [
    "datasets",
    "families",
    "fit",
    "load_model",
    "marginal_loglik",
    "IRTModel",
    "Scores",
    "normal_grid",
    "Responses",
    "as_responses",
    "KorvaneIRTError",
    "ResponseError",
    "ParameterError",
    "InputTypeError",
    "KernelError",
    "ModelFileError",
    "MissingDependencyError",
    "DataWarning",
    "item_fit",
    "ItemFitResult",
    "local_dependence",
    "LocalDependenceResult",
    "model_fit",
    "ModelFitResult",
    "person_fit",
    "PersonFitResult",
    "compare",
    "ComparisonResult",
    "reliability",
    "ReliabilityResult",
    "dif",
    "DIFResult",
    "MHResult",
    "DIFComparison",
    "simulate_cat",
    "CATResult",
    "next_item",
    "CATSession",
    "NextItem",
    "bootstrap",
    "BootstrapResult",
    "gibbs",
    "GibbsResult",
    "plotting",
    "read_responses",
    "DaskResponses",
    "ClusterError",
]

__version__ = "0.1.0"
