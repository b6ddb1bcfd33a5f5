"""The MOSFET test model: its Jacobians are the derivatives of its residuals,
it conserves current and charge, the p-channel type mirrors the n-channel
one, and the drain current has the square-law and subthreshold shapes the
examples rely on. Evaluated through the core's C entry point."""

import numpy as np
import pytest

from conftest import reference_eval

NAMES = ["type", "vto", "kp", "n", "lambda", "rd", "rs", "cox", "cgso", "cgdo", "w", "l"]
VT = 1.380649e-23 * 300.0 / 1.602176634e-19


def params_row(**values) -> np.ndarray:
    row = np.full(len(NAMES), np.nan)
    for name, value in values.items():
        row[NAMES.index(name)] = value
    return row


def evaluate(core, meta, voltages, params):
    voltages = np.atleast_2d(voltages)
    params = np.broadcast_to(params, (voltages.shape[0], len(NAMES)))
    return reference_eval(core, meta.model_id, voltages, params, np.zeros((voltages.shape[0], 0)))


@pytest.fixture(scope="module")
def mosfet(load):
    meta = load("mosfet", temperature=300.0, analysis=2)
    assert (meta.num_nodes, meta.num_pins, meta.num_params) == (6, 4, len(NAMES))
    return meta


# Nodes d, g, s, b, di, si. Operating points across the regions: subthreshold,
# saturation, linear, reversed drain and source, forward-biased bulk.
POINTS = np.array([
    [0.9, 0.2, 0.0, 0.0, 0.85, 0.05],
    [1.2, 1.0, 0.0, 0.0, 1.1, 0.02],
    [0.1, 1.5, 0.0, -0.3, 0.08, 0.01],
    [-0.4, 0.9, 0.3, 0.0, -0.35, 0.28],
    [0.6, 0.7, 0.1, 0.4, 0.55, 0.12],
])
CASES = [  # type, rd, rs, mirrored voltages
    (1, 0.0, 0.0, 1.0),
    (1, 50.0, 0.0, 1.0),
    (1, 20.0, 80.0, 1.0),
    (-1, 0.0, 30.0, -1.0),
]


@pytest.mark.parametrize("mos_type, rd, rs, sign", CASES)
def test_jacobians_match_finite_differences(core, mosfet, mos_type, rd, rs, sign):
    params = params_row(type=mos_type, rd=rd, rs=rs, w=2e-6, l=0.5e-6)
    base = sign * POINTS
    currents, conductances, charges, capacitances, _ = evaluate(core, mosfet, base, params)
    step = 1e-7
    for node in range(6):
        plus, minus = base.copy(), base.copy()
        plus[:, node] += step
        minus[:, node] -= step
        i_p, _, q_p, _, _ = evaluate(core, mosfet, plus, params)
        i_m, _, q_m, _, _ = evaluate(core, mosfet, minus, params)
        scale_g = np.abs(conductances).max() + 1e-12
        scale_c = np.abs(capacitances).max() + 1e-24
        np.testing.assert_allclose((i_p - i_m) / (2 * step), conductances[:, :, node],
                                   rtol=1e-5, atol=1e-6 * scale_g, err_msg=f"d currents / d V{node}")
        np.testing.assert_allclose((q_p - q_m) / (2 * step), capacitances[:, :, node],
                                   rtol=1e-5, atol=1e-6 * scale_c, err_msg=f"d charges / d V{node}")
    # Kirchhoff: the device's own rows add up to zero (merged-node rows hold
    # the merge equation instead and are left out); so do its charges.
    own = [0, 1, 2, 3] + ([4] if rd > 0 else []) + ([5] if rs > 0 else [])
    assert np.abs(currents[:, own].sum(axis=1)).max() <= 1e-12 * np.abs(currents).max()
    assert np.abs(charges.sum(axis=1)).max() <= 1e-12 * np.abs(charges).max()
    assert np.abs(charges).max() > 0.0


@pytest.mark.parametrize("rd, rs", [(0.0, 0.0), (25.0, 40.0)])
def test_p_channel_mirrors_n_channel(core, mosfet, rd, rs):
    n_out = evaluate(core, mosfet, POINTS, params_row(type=1, rd=rd, rs=rs))
    p_out = evaluate(core, mosfet, -POINTS, params_row(type=-1, rd=rd, rs=rs))
    for index in (0, 2):  # currents and charges change sign (merge rows follow the voltages)
        np.testing.assert_allclose(p_out[index], -n_out[index], rtol=1e-14, atol=1e-30)
    for index in (1, 3):  # derivatives do not
        np.testing.assert_allclose(p_out[index], n_out[index], rtol=1e-14, atol=1e-30)


def drain_current(core, meta, vgs, vds, **values):
    volts = np.zeros((len(vgs), 6))
    volts[:, 0] = vds
    volts[:, 1] = vgs
    currents = evaluate(core, meta, volts, params_row(**values))[0]
    return currents[:, 0]


def test_drain_current_shape(core, mosfet):
    kp, n, vto, lam, w, l = 3e-4, 1.4, 0.45, 0.1, 4e-6, 1e-6
    card = dict(kp=kp, n=n, vto=vto, w=w, l=l)
    # Strong inversion, saturation: the square law kp W/L (vgs - vto)^2 / (2n).
    vgs = np.array([1.2, 1.5, 1.8])
    ids = drain_current(core, mosfet, vgs, 2.0, **card, **{"lambda": 0.0})
    np.testing.assert_allclose(ids, kp * w / l * (vgs - vto) ** 2 / (2 * n), rtol=0.05)
    # Channel-length modulation: a factor close to 1 + lambda vds.
    with_lambda = drain_current(core, mosfet, vgs, 2.0, **card, **{"lambda": lam})
    np.testing.assert_allclose(with_lambda / ids, 1 + lam * 2.0, rtol=0.01)
    # Weak inversion: exponential in vgs with slope n vt.
    vgs = np.array([0.0, 0.1])
    ids = drain_current(core, mosfet, vgs, 1.0, **card, **{"lambda": 0.0})
    np.testing.assert_allclose(np.log(ids[1] / ids[0]), 0.1 / (n * VT), rtol=0.02)
    # Zero drain-source voltage: no current; a linear region below saturation.
    assert drain_current(core, mosfet, np.array([1.0]), 0.0, **card)[0] == 0.0
    lin, sat = drain_current(core, mosfet, np.array([1.5, 1.5]), np.array([0.1, 1.5]), **card)
    assert 0 < lin < sat


def test_bad_parameters_fall_back_to_defaults(core, mosfet):
    volts = np.array([[1.0, 1.0, 0.0, 0.0, 1.0, 0.0]])
    default = evaluate(core, mosfet, volts, params_row())[0]
    bad = evaluate(core, mosfet, volts, params_row(type=3, n=-1.0, w=0.0, l=-2.0))[0]
    np.testing.assert_array_equal(bad, default)
