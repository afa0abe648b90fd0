"""An independent torch forward pass of the BART encoder-decoder family (BART, Marian, Pegasus),
written from the layer definitions the converted models follow, for fixtures and benchmarks.

The model reads a checkpoint state dict with the real names ("model.shared.weight",
"model.encoder.layers.0.self_attn.q_proj.weight", ...) and a "config.json" dictionary:
  - token rows (times sqrt(d_model) when scaled) plus position rows (learned rows read at
    position + offset, offset 2 for "bart"; or sinusoids: the first ceil(d/2) columns
    sin(p / 10000^(2a/d)), the last floor(d/2) columns the cosines), then the embedding layer
    norm when the model has one;
  - post-norm blocks y = LN(x + F(x)) or pre-norm blocks y = x + F(LN(x)), final layer norms
    after both stacks for pre-norm models; every layer norm with epsilon 1e-5;
  - multi-head attention with the query bias added before the 1/sqrt(head width) scaling;
  - the feed-forward activations GELU (tanh form), swish/SiLU and ReLU;
  - the teacher-forced pass feeds the decoder the ids shifted right by one (the last id first);
  - the classifier is dense, tanh, out_proj on the last decoder state;
  - a generation step projects onto the token table plus "final_logits_bias", puts -inf at the
    padding id and, at length max_length - 1, at every id but the end token, and takes the log
    softmax;
  - beam search as the system runs it: 2 x beams best candidates over all beams, end tokens at the
    first `beams` ranks finish hypotheses (score / length^length_penalty), the rest extend the
    beams; done when `beams` hypotheses are held and the worst is at least the best candidate
    score / step^length_penalty; at the step limit the open beams are flushed.
Decoding keeps its own key/value cache per layer, batched over the beams.
"""
import math

import torch


def implied_flags(cfg):
    """The structure flags, taking absent ones from the model type."""
    mt = cfg.get("model_type", "")
    implied = {
        "bart": dict(normalize_before=False, normalize_embedding=True, add_final_layer_norm=False,
                     static_position_embeddings=False, scale_embedding=False),
        "marian": dict(normalize_before=False, normalize_embedding=False, add_final_layer_norm=False,
                       static_position_embeddings=True, scale_embedding=True),
        "pegasus": dict(normalize_before=True, normalize_embedding=False, add_final_layer_norm=True,
                        static_position_embeddings=True, scale_embedding=True),
    }.get(mt, dict(normalize_before=False, normalize_embedding=True, add_final_layer_norm=False,
                   static_position_embeddings=False, scale_embedding=False))
    return {k: cfg.get(k, v) if cfg.get(k) is not None else v for k, v in implied.items()}


def sinusoids(rows, d, dtype):
    pos = torch.arange(rows, dtype=torch.float64)[:, None]
    j = torch.arange(d, dtype=torch.float64)[None, :]
    angle = pos / torch.pow(10000.0, 2 * torch.div(j, 2, rounding_mode="floor") / d)
    out = torch.zeros(rows, d, dtype=torch.float64)
    half = (d + d % 2) // 2
    out[:, :half] = torch.sin(angle[:, 0::2])
    out[:, half:] = torch.cos(angle[:, 1::2])
    return out.to(dtype)


def gelu_tanh(x):
    return 0.5 * x * (1.0 + torch.tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)))


ACTIVATIONS = {
    "gelu": gelu_tanh,
    "swish": lambda x: x * torch.sigmoid(x),
    "silu": lambda x: x * torch.sigmoid(x),
    "relu": torch.relu,
}


class Reference:
    def __init__(self, state, cfg, dtype=torch.float64):
        self.cfg = cfg
        self.flags = implied_flags(cfg)
        self.p = {k: v.to(dtype) for k, v in state.items() if v.is_floating_point()}
        self.dtype = dtype
        self.d = cfg["d_model"]
        self.offset = 2 if cfg.get("model_type") == "bart" else 0
        self.act = ACTIVATIONS[cfg["activation_function"]]
        self.scale = math.sqrt(self.d) if self.flags["scale_embedding"] else 1.0
        rows = cfg["max_position_embeddings"] + self.offset
        if self.flags["static_position_embeddings"]:
            table = sinusoids(rows, self.d, dtype)
            self.pos = {"encoder": table, "decoder": table}
        else:
            self.pos = {s: self.p["model.%s.embed_positions.weight" % s][:rows] for s in
                        ("encoder", "decoder")}
        self.shared = self.p["model.shared.weight"]

    # --- layers ---
    def ln(self, x, name):
        return torch.nn.functional.layer_norm(x, (self.d,), self.p[name + ".weight"],
                                              self.p[name + ".bias"], 1e-5)

    def lin(self, x, name):
        return x @ self.p[name + ".weight"].T + self.p[name + ".bias"]

    def heads_of(self, side):
        return self.cfg["encoder_attention_heads" if side == "encoder" else "decoder_attention_heads"]

    def split(self, x, heads):  # [b, t, d] -> [b, h, t, w]
        b, t, _ = x.shape
        return x.view(b, t, heads, self.d // heads).transpose(1, 2)

    def attend(self, name, heads, q_in, kv_in, causal, past_k=None, past_v=None, cross_kv=None):
        w = self.d // heads
        q = self.split(self.lin(q_in, name + ".q_proj"), heads) * (1.0 / math.sqrt(w))
        if cross_kv is not None:
            k, v = cross_kv
        else:
            k = self.split(self.lin(kv_in, name + ".k_proj"), heads)
            v = self.split(self.lin(kv_in, name + ".v_proj"), heads)
            if past_k is not None:
                k = torch.cat([past_k, k], dim=2)
                v = torch.cat([past_v, v], dim=2)
        scores = q @ k.transpose(-1, -2)
        n, m = q.shape[2], k.shape[2]
        if causal and n > 1:
            mask = torch.ones(n, m, dtype=torch.bool).triu(m - n + 1)
            scores = scores.masked_fill(mask, float("-inf"))
        ctx = torch.softmax(scores, dim=-1) @ v
        b = ctx.shape[0]
        out = self.lin(ctx.transpose(1, 2).reshape(b, n, self.d), name + ".out_proj")
        return out, k, v

    def block(self, x, norm, f):
        if self.flags["normalize_before"]:
            y, extra = f(self.ln(x, norm))
            return x + y, extra
        y, extra = f(x)
        return self.ln(x + y, norm), extra

    def ffn(self, x, prefix):
        return self.lin(self.act(self.lin(x, prefix + ".fc1")), prefix + ".fc2")

    def embed(self, side, ids, first):  # ids [b, t]
        x = self.shared[ids] * self.scale
        t = ids.shape[1]
        x = x + self.pos[side][first + self.offset:first + self.offset + t][None]
        if self.flags["normalize_embedding"]:
            x = self.ln(x, "model.%s.layernorm_embedding" % side)
        return x

    # --- passes ---
    def encode(self, ids):  # [b, t] -> [b, t, d]
        x = self.embed("encoder", ids, 0)
        h = self.heads_of("encoder")
        for layer in range(self.cfg["encoder_layers"]):
            pre = "model.encoder.layers.%d" % layer
            x, _ = self.block(x, pre + ".self_attn_layer_norm",
                              lambda y: (self.attend(pre + ".self_attn", h, y, y, False)[0], None))
            x, _ = self.block(x, pre + ".final_layer_norm", lambda y: (self.ffn(y, pre), None))
        if self.flags["add_final_layer_norm"]:
            x = self.ln(x, "model.encoder.layer_norm")
        return x

    def decode(self, enc, ids, first, cache=None):
        """ids [b, t] at positions first..; cache: per layer (self_k, self_v, cross_k, cross_v)."""
        x = self.embed("decoder", ids, first)
        h = self.heads_of("decoder")
        new_cache = []
        for layer in range(self.cfg["decoder_layers"]):
            pre = "model.decoder.layers.%d" % layer
            c = cache[layer] if cache else (None, None, None, None)

            def self_attn(y, pre=pre, c=c):
                out, k, v = self.attend(pre + ".self_attn", h, y, y, True, c[0], c[1])
                return out, (k, v)

            def cross_attn(y, pre=pre, c=c):
                cross = (c[2], c[3]) if c[2] is not None else None
                out, k, v = self.attend(pre + ".encoder_attn", h, y, enc, False, cross_kv=cross)
                return out, (k, v)

            x, (sk, sv) = self.block(x, pre + ".self_attn_layer_norm", self_attn)
            x, (ck, cv) = self.block(x, pre + ".encoder_attn_layer_norm", cross_attn)
            x, _ = self.block(x, pre + ".final_layer_norm", lambda y, pre=pre: (self.ffn(y, pre), None))
            new_cache.append((sk, sv, ck, cv))
        if self.flags["add_final_layer_norm"]:
            x = self.ln(x, "model.decoder.layer_norm")
        return x, new_cache

    def teacher_forced(self, ids):
        t = torch.tensor([ids])
        shifted = torch.tensor([[ids[-1]] + ids[:-1]])
        return self.decode(self.encode(t), shifted, 0)[0][0]

    def classify(self, ids):
        last = self.teacher_forced(ids)[-1]
        hidden = torch.tanh(self.lin(last, "classification_head.dense"))
        return self.lin(hidden, "classification_head.out_proj")

    def log_probs(self, states, cur_len):  # states [b, d] -> [b, V]
        logits = states @ self.shared.T + self.p["final_logits_bias"].reshape(-1)
        logits[:, self.cfg["pad_token_id"]] = float("-inf")
        eos = self.cfg["eos_token_id"]
        if cur_len == self.cfg["max_length"] - 1 and eos >= 0:
            keep = logits[:, eos].clone()
            logits[:] = float("-inf")
            logits[:, eos] = keep
        return torch.log_softmax(logits, dim=-1)

    def generate(self, ids, beams, max_length=None, length_penalty=None):
        """The system's beam search over this model; returns [(sequence, score)], best first."""
        cfg = self.cfg
        max_length = max_length or cfg["max_length"]
        lp = cfg.get("length_penalty", 1.0) if length_penalty is None else length_penalty
        eos = cfg["eos_token_id"]
        enc = self.encode(torch.tensor([ids]))
        seqs = [[cfg["decoder_start_token_id"]]]
        scores = torch.zeros(1, dtype=self.dtype)
        cache = None
        hyps = []

        def insert(seq, score):
            if len(hyps) >= beams:
                if not score > hyps[-1][1]:
                    return
                hyps.pop()
            hyps.append((list(seq), score))
            hyps.sort(key=lambda h: -h[1])

        done = False
        step = 1
        while step < max_length:
            b = len(seqs)
            last = torch.tensor([[s[-1] for s in seqs]]).T
            states, cache = self.decode(enc.expand(b, -1, -1), last, len(seqs[0]) - 1, cache)
            lp_rows = self.log_probs(states[:, 0], len(seqs[0])) + scores[:, None]
            flat = lp_rows.reshape(-1)
            k = min(2 * beams, flat.numel())
            # Best first; among equal scores the earlier (beam, token) first.
            order = sorted(range(flat.numel()), key=lambda i: (-float(flat[i]), i))[:k] \
                if flat.numel() <= 4096 else torch.topk(flat, k).indices.tolist()
            vocab = lp_rows.shape[1]
            new_seqs, new_scores, parents = [], [], []
            for rank, i in enumerate(order):
                if len(new_seqs) == beams:
                    break
                beam, token, score = i // vocab, i % vocab, float(flat[i])
                if eos >= 0 and token == eos:
                    if rank < beams:
                        insert(seqs[beam], score / len(seqs[beam]) ** lp)
                    continue
                new_seqs.append(seqs[beam] + [token])
                new_scores.append(score)
                parents.append(beam)
            best = float(flat[order[0]])
            seqs = new_seqs
            scores = torch.tensor(new_scores, dtype=self.dtype)
            idx = torch.tensor(parents)
            cache = [tuple(t.index_select(0, idx) for t in layer) for layer in cache]
            if len(hyps) >= beams and (cfg.get("early_stopping", False) or
                                       hyps[-1][1] >= best / step ** lp):
                done = True
                break
            if not seqs:
                done = True
                break
            step += 1
        if not done:
            for s, sc in zip(seqs, scores.tolist()):
                insert(s, sc / len(s) ** lp)
        return [(s + [eos] if len(s) < max_length and eos >= 0 else s, sc) for s, sc in hyps]
