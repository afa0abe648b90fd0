#!/usr/bin/python3
"""Writes reference values for the layer tests (tests/mirel/nn/testdata/nn_reference.json).

Computed in 64-bit floats with torch, following the engine's own definitions where they differ from
torch's built-ins (hard sigmoid, the threshold of softplus, sparsemax, the tanh form of GELU).
Run: /usr/bin/python3 tools/gen_nn_fixtures.py  (needs python3-torch; the tests only read the JSON).
"""
import json
import math
import os

import torch

torch.manual_seed(20261214)
D = torch.float64


def rand(*shape):
    return (torch.rand(*shape, dtype=D) * 2 - 1)


def tolist(t):
    return [float(v) for v in t.reshape(-1).tolist()]


def sparsemax(z):
    zs, _ = torch.sort(z, descending=True)
    k = torch.arange(1, z.numel() + 1, dtype=D)
    cs = torch.cumsum(zs, 0)
    support = 1 + k * zs > cs
    kz = int(support.nonzero().max()) + 1
    tau = (cs[kz - 1] - 1) / kz
    return torch.clamp(z - tau, min=0)


def activations():
    x = torch.tensor([-3.0, -1.5, -0.5, 0.0, 0.3, 1.0, 2.7], dtype=D)
    params = {
        "CELU": [0.7], "ELU": [1.3], "SwishB": [1.7], "LeakyReLU": [0.05],
        "SELU": [1.6732632423543772, 1.0507009873554805], "SoftPlus": [2.0, 1.5],
        "SoftShrink": [0.5], "Threshold": [0.3, -2.0],
    }
    F = torch.nn.functional
    out = {
        "Identity": x,
        "Tan": torch.tan(x),
        "Tanh": torch.tanh(x),
        "Sigmoid": torch.sigmoid(x),
        "HardSigmoid": torch.clamp(0.2 * x + 0.5, 0, 1),
        "HardTanh": torch.clamp(x, -1, 1),
        "Softsign": F.softsign(x),
        "ReLU": F.relu(x),
        "CELU": F.celu(x, alpha=params["CELU"][0]),
        "GELU": F.gelu(x, approximate="tanh"),
        "ELU": F.elu(x, alpha=params["ELU"][0]),
        "PositiveELU": F.elu(x, alpha=1.0) + 1,
        "SwishB": x * torch.sigmoid(params["SwishB"][0] * x),
        "Swish": x * torch.sigmoid(x),
        "SiLU": F.silu(x),
        "Mish": F.mish(x),
        "LeakyReLU": F.leaky_relu(x, params["LeakyReLU"][0]),
        "SELU": torch.where(x <= 0, params["SELU"][0] * params["SELU"][1] * (torch.exp(x) - 1),
                            params["SELU"][1] * x),
        "SoftPlus": torch.where(x <= params["SoftPlus"][1],
                                torch.log1p(torch.exp(params["SoftPlus"][0] * x)) / params["SoftPlus"][0], x),
        "SoftShrink": F.softshrink(x, params["SoftShrink"][0]),
        "Threshold": F.threshold(x, params["Threshold"][0], params["Threshold"][1]),
        "Softmax": torch.softmax(x, 0),
        "LogSoftmax": torch.log_softmax(x, 0),
        "SparseMax": sparsemax(x),
    }
    return {"input": tolist(x), "params": params, "outputs": {k: tolist(v) for k, v in out.items()}}


def layernorm():
    n = 6
    x, w, b = rand(n) * 3, rand(n), rand(n)
    eps = 1e-5
    y = (x - x.mean()) / torch.sqrt(x.var(unbiased=False) + eps) * w + b
    ref = torch.nn.functional.layer_norm(x, (n,), w, b, eps)
    assert torch.allclose(y, ref)
    return {"x": tolist(x), "w": tolist(w), "b": tolist(b), "eps": eps, "y": tolist(y)}


def linear():
    w, b = rand(3, 4), rand(3)
    xs = [rand(4), rand(4)]
    return {"w": tolist(w), "b": tolist(b), "xs": [tolist(x) for x in xs],
            "ys": [tolist(w @ x + b) for x in xs]}


def mha(size=8, heads=2):
    hs = size // heads
    scale = 1 / math.sqrt(hs)
    p = {"heads": []}
    for _ in range(heads):
        p["heads"].append({k: rand(hs, size) for k in ("wq", "wk", "wv")} |
                          {k: rand(hs) for k in ("bq", "bk", "bv")})
    p["wo"], p["bo"] = rand(size, size), rand(size)

    def run(queries, keys_in, causal):
        outs, probs = [], []
        ctx_per_head = []
        for h in p["heads"]:
            q = [h["wq"] @ x + h["bq"] for x in queries]
            K = torch.stack([h["wk"] @ x + h["bk"] for x in keys_in])
            V = torch.stack([h["wv"] @ x + h["bv"] for x in keys_in])
            hp, hc = [], []
            for i, qi in enumerate(q):
                z = (K @ qi) * scale
                if causal and len(q) > 1:
                    mask = torch.tensor([0.0 if j <= i else -math.inf for j in range(K.shape[0])], dtype=D)
                    z = z + mask
                pi = torch.softmax(z, 0)
                hp.append(tolist(pi))
                hc.append(V.T @ pi)
            probs.append(hp)
            ctx_per_head.append(hc)
        for t in range(len(queries)):
            cat = torch.cat([c[t] for c in ctx_per_head])
            outs.append(tolist(p["wo"] @ cat + p["bo"]))
        return {"outputs": outs, "probabilities": probs}

    xs = [rand(size) for _ in range(3)]
    ys = [rand(size) for _ in range(2)]
    weights = {"heads": [{k: tolist(v) for k, v in h.items()} for h in p["heads"]],
               "wo": tolist(p["wo"]), "bo": tolist(p["bo"])}
    return {
        "size": size, "heads": heads, "weights": weights,
        "xs": [tolist(x) for x in xs], "ys": [tolist(y) for y in ys],
        "self": run(xs, xs, False),
        "causal": run(xs, xs, True),
        "cross": run(ys, xs, False),
    }


def main():
    data = {"activations": activations(), "layernorm": layernorm(), "linear": linear(), "mha": mha()}
    path = os.path.join(os.path.dirname(__file__), "..", "tests", "mirel", "nn", "testdata", "nn_reference.json")
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
