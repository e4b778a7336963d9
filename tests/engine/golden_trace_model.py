#!/usr/bin/env python3
# The separate model behind golden_trace_test.cpp: every stage of the tremor
# engine written out step by step in plain Python floats (IEEE doubles, the
# same maths library), apart from the C++ code, plus a mirror of the test's
# mixed trace. Prints the expected totals table of the test:
#   python3 tests/engine/golden_trace_model.py
# It models both the written forms of the stages (every variant off) and the
# forms build_engine ships (SHIPPED below: the rate from the averaged
# interval, the snap cross-fade, the velocity interval floor, the steady
# low-pass restarting while the slow gate is shut, following the stillness
# fade and keeping the output's offset when the slow gate opens further,
# the spectral window growing by the newest sample at most, and heavy's
# lead offset kept while a button is held with the pin on the lead-free
# position); it prints one table for each.
import math, sys
INF = float('inf')
TWO_PI = 2.0 * math.pi

def isfinite(v): return math.isfinite(v)

BM = dict(band_low_hz=4.0, band_high_hz=12.0, band_step_hz=0.5, cancel_low_hz=5.0, slow_cutoff_hz=2.0,
          residual_clamp_px=45.0, max_residual_px=15.0, forgetting_tau_s=0.75, initial_covariance=1.0,
          covariance_load=1e-6, covariance_trace_cap=1e6, full_gain_speed=40.0, zero_gain_speed=1200.0,
          max_adapt_speed=800.0, max_adapt_accel=400.0, hold_s=0.3, gain_fall_rate=40.0, gain_rise_rate=4.0)
LEAD = dict(lead_time_s=0.22, max_offset_px=24.0, velocity_cutoff_hz=6.0, accel_cutoff_hz=7.0, speed_low=25.0,
            speed_high=100.0, stop_time_low_s=0.05, stop_time_high_s=0.15, jitter_low=35.0, jitter_high=110.0,
            jitter_tau_s=0.05, gain_rate=12.0, offset_cutoff_hz=3.5)

SHIPPED = False  # set by main for the second table

def at_least(v, lo): return lo if v < lo else v

class RateAvg:
    # The median stages' rate estimate: an average of rates (written) or of
    # intervals, inverted (shipped); primed with the first interval.
    def __init__(s): s.primed = False; s.avg = 0.0; s.mi = 0.0
    def feed(s, dt):
        if SHIPPED:
            s.mi = s.mi + 0.05 * (dt - s.mi) if s.primed else dt
            s.avg = 1.0 / s.mi
        else:
            rate = 1.0 / dt
            s.avg = s.avg + 0.05 * (rate - s.avg) if s.primed else rate
        s.primed = True
        return s.avg

def clamp(v, lo, hi):
    return lo if v < lo else (hi if v > hi else v)

def preset(i):
    if i == 1: return (('oe', 0.5, 0.7, 1.0), 12.0, 80.0, True, True, 5.0)
    if i == 2: return (('oe', 0.9, 0.9, 1.0), 12.0, 80.0, False, True, 7.0)
    if i == 3: return (('sm', 0.18, 1024, 0.8, 0.0, 1.0, 0.5, 2500.0, 0.15, 0.6), 12.0, 80.0, False, False, 5.0)
    if i == 4: return (('sp', 2.5, 4.0, 0.05, 0.03, 0.05, 1e-6, 20.0, 0.005, 0.3, 2.0, 1024, 0.8, 40.0, 0.06), 12.0, 80.0, False, False, 5.0)
    if i == 5: return (('sm', 0.1, 1024, 1.4, 0.0, 1.0, 0.5, 2500.0, 0.22, 0.68), 6.0, 50.0, False, False, 5.0)
    if i == 6: return (('sm', 0.24, 1024, 0.55, 0.0, 1.0, 0.5, 1200.0, 0.1, 0.45), 12.0, 85.0, False, False, 5.0)
    return (('oe', 0.9, 0.9, 1.0), 12.0, 80.0, False, True, 5.0)

class OneEuro:
    def __init__(s, mc, beta, dc):
        s.mc, s.beta, s.dc = mc, beta, dc; s.reset()
    def reset(s):
        s.init = False
        s.prev = [None, None]; s.filt = [None, None]; s.der = [None, None]
    def pull(s, target, share):
        for a in range(2):
            if s.filt[a] is not None: s.filt[a] += share * (target[a] - s.filt[a])
    @staticmethod
    def alpha(fc, dt):
        tau = 1.0 / (TWO_PI * fc)
        return 1.0 / (1.0 + tau / dt)
    def step(s, p, dt):
        if dt <= 0 or not s.init:
            s.init = True
            s.prev = list(p); s.filt = list(p); s.der = [None, None]
            return tuple(p)
        out = []
        for a in range(2):
            v = p[a]
            if s.beta != 0.0 or math.isnan(s.beta):
                raw = (v - s.prev[a]) / dt if s.prev[a] is not None else 0.0
                if s.der[a] is not None:
                    ad = s.alpha(s.dc, dt)
                    s.der[a] = ad * raw + (1 - ad) * s.der[a]
                else:
                    s.der[a] = raw
                cutoff = s.mc + s.beta * abs(s.der[a])
                if s.filt[a] is not None:
                    ac = s.alpha(cutoff, dt)
                    s.filt[a] = (1 - ac) * s.filt[a] + ac * v
                else:
                    s.filt[a] = v
                s.prev[a] = v
            else:
                if s.filt[a] is not None:
                    ac = s.alpha(s.mc, dt)
                    s.filt[a] = (1 - ac) * s.filt[a] + ac * v
                else:
                    s.filt[a] = v
                s.prev[a] = v
            out.append(s.filt[a])
        return tuple(out)

import struct
def tokey(v):
    b = struct.unpack('<q', struct.pack('<d', v))[0]
    return b ^ 0x7fffffffffffffff if b < 0 else b

def count_for(w, spacing):
    # The quotient rounded half away from zero, saturating; NaN gives 0; below 2 gives 1.
    q = w / spacing
    if math.isnan(q): n = 0
    elif q >= 9.223372036854775807e18: n = 2**63 - 1
    elif q >= 0:
        fq = math.floor(q)
        n = int(fq) + (1 if q - fq >= 0.5 else 0)
    else:
        n = -1
    if n < 2: n = 1
    return n

class Median:
    def __init__(s, window, cap):
        s.window = window if window > 0 else 0.0
        s.cap = max(cap, 1)
        s.xr = [0.0] * s.cap; s.yr = [0.0] * s.cap
        s.idx = 0; s.fill = 0
    def clear(s): s.idx = 0; s.fill = 0
    def store(s, p):
        s.xr[s.idx] = p[0]; s.yr[s.idx] = p[1]
        s.idx = (s.idx + 1) % s.cap; s.fill = min(s.fill + 1, s.cap)
    def rm(s, ring, n):
        vals = []
        at = s.idx
        for i in range(n):
            at = (at - 1) % s.cap
            vals.append(ring[at])
        vals.sort(key=tokey)
        return vals[n // 2]
    def push_n(s, p, n):
        s.store(p)
        n = min(n, s.fill, s.cap)
        s.last = n
        return (s.rm(s.xr, n), s.rm(s.yr, n))
    def push(s, p, dt):
        if dt <= 0: n = 1
        else: n = count_for(s.window, dt)
        s.store(p)
        n = min(n, s.fill, s.cap)
        s.last = n
        return (s.rm(s.xr, n), s.rm(s.yr, n))

class Section:
    def __init__(s, hp): s.hp = hp; s.a = 0.0; s.pu = 0.0; s.y = 0.0
    def step(s, u):
        if s.hp: s.y = s.a * (s.y + u - s.pu)
        else: s.y += (1 - s.a) * (u - s.y)
        s.pu = u
        return s.y

def smooth(t): return t * t * (3 - 2 * t)

class Steady:
    def __init__(s, prm):
        (s.win, s.cap, mc, beta, dc, s.snap, s.floor, s.rlo, s.rhi) = prm
        s.med = Median(s.win, s.cap); s.oe = OneEuro(mc, beta, dc)
        s.rate = RateAvg(); s.inuse = 0.0
        s.R = 0.0; s.kE = s.kF = s.kS = 0.0
        s.sec = [Section(False), Section(False), Section(True), Section(True), Section(False), Section(False)]
        s.reset()
    def reset(s):
        s.med.clear(); s.oe.reset(); s.prev = None; s.anchor = None
        for c in s.sec: c.pu = 0.0; c.y = 0.0
        s.El = s.Eb = 0.0; s.gf = s.gs = 0.0; s.still = 0.0
        s.prev_out = None; s.prev_bypassed = False; s.fade_start = (0.0, 0.0); s.fade_off = (0.0, 0.0); s.fade_left = 0.0
    def fade(s, original, bypassed, before, h):
        # The snap cross-fade: an offset carried into the bypass is shed
        # evenly over 0.05 s, counted in intervals in use.
        if bypassed and not s.prev_bypassed and before is not None and before[0]**2 + before[1]**2 > 0:
            s.fade_start = before; s.fade_left = 0.05
        s.prev_bypassed = bypassed
        if s.fade_left > 0:
            s.fade_left = at_least(s.fade_left - h, 0.0)
            k = s.fade_left / 0.05
            s.fade_off = (k * s.fade_start[0], k * s.fade_start[1])
        out = (original[0] + s.fade_off[0], original[1] + s.fade_off[1]) if s.fade_left > 0 else original
        if not (s.fade_left > 0): s.fade_off = (0.0, 0.0)
        s.prev_out = out
        return out
    def step(s, p, dt):
        if not s.rate.primed:
            s.inuse = s.rate.feed(dt)
        else:
            avg = s.rate.feed(dt)
            if abs(avg - s.inuse) > 0.1 * max(s.inuse, 1): s.inuse = avg
        dtp = 1.0 / s.inuse
        d2 = INF if s.prev is None else (p[0]-s.prev[0])**2 + (p[1]-s.prev[1])**2
        before = None
        if s.prev_out is not None and s.prev is not None: before = (s.prev_out[0] - s.prev[0], s.prev_out[1] - s.prev[1])
        r = 1.0 / dtp
        if s.R <= 0 or abs(r - s.R) > 0.1 * max(s.R, 1):
            s.R = max(r, 1.0); h = 1.0 / s.R
            def a_of(fc):
                corner = min(fc, 0.45 * s.R); corner = max(corner, 0.1)
                tau = 1.0 / (TWO_PI * corner); return tau / (h + tau)
            al, ah, ab = a_of(2.5), a_of(4.0), a_of(18.0)
            s.sec[0].a = s.sec[1].a = al; s.sec[2].a = s.sec[3].a = ah; s.sec[4].a = s.sec[5].a = ab
            s.kE = 1 - math.exp(-h / 0.05); s.kF = h / (h + 0.03); s.kS = h / (h + 0.15)
        rv = 1.0 / at_least(dt, 0.5 * dtp) if SHIPPED else r
        v = (0.0, 0.0) if s.prev is None else (rv * (p[0]-s.prev[0]), rv * (p[1]-s.prev[1]))
        Ax = s.sec[0].step(v[0]); Ay = s.sec[1].step(v[1])
        Bx = s.sec[4].step(s.sec[2].step(v[0])); By = s.sec[5].step(s.sec[3].step(v[1]))
        s.El += s.kE * (Ax*Ax + Ay*Ay - s.El); s.Eb += s.kE * (Bx*Bx + By*By - s.Eb)
        ratio = s.Eb / (s.El + s.Eb + s.floor)
        if s.rlo < s.rhi:
            t = clamp((ratio - s.rlo) / (s.rhi - s.rlo), 0, 1); w = t*t*(3-2*t)
        else:
            w = 1.0 if ratio >= s.rhi else 0.0
        gs_before = s.gs
        s.gf += s.kF * (w - s.gf); s.gs += s.kS * (w - s.gs)
        s.prev = p
        if s.anchor is not None and (p[0]-s.anchor[0])**2 + (p[1]-s.anchor[1])**2 <= 2.25:
            s.still += dtp
        else:
            s.anchor = p; s.still = 0.0
        if s.still >= 0.12 or (d2 <= s.snap**2 and s.gf <= 0.1):
            s.med.clear(); s.oe.reset()
            return s.fade(p, True, before, dtp) if SHIPPED else p
        m = s.med.push(p, dtp)
        if SHIPPED and s.gs <= 0.02: s.oe.reset()  # the low-pass restarts under a shut gate
        f = s.oe.step(m, dtp)
        if SHIPPED and s.gs > gs_before:
            # the gate's rise keeps the output's offset: the low-pass moves onto the input
            keep = gs_before / s.gs
            s.oe.pull(p, 1.0 - keep)
            f = (p[0] + keep * (f[0] - p[0]), p[1] + keep * (f[1] - p[1]))
        t = clamp((s.still - 0.06) / 0.06, 0, 1); sm = t*t*(3-2*t)
        if SHIPPED and sm > 0: s.oe.pull(m, sm)  # the low-pass follows the stillness fade
        g = (1 - sm) * s.gs
        out = (p[0] + g*(f[0]-p[0]), p[1] + g*(f[1]-p[1]))
        if sm > 0 and (out[0]-p[0])**2 + (out[1]-p[1])**2 <= s.snap**2: out = p
        return s.fade(out, False, before, dtp) if SHIPPED else out

class Biquad:
    def __init__(s): s.b0=s.b1=s.b2=s.a1=s.a2=0.0; s.clear()
    def clear(s): s.x1=s.x2=s.y1=s.y2=0.0
    def step(s, u):
        y = s.b0*u + s.b1*s.x1 + s.b2*s.x2 - s.a1*s.y1 - s.a2*s.y2
        s.x2 = s.x1; s.x1 = u; s.y2 = s.y1; s.y1 = y
        return y

class Spectral:
    def __init__(s, prm):
        (s.lo, s.hi, s.etau, s.rise, s.fall, s.eps, s.lfloor, s.minw, s.maxw, s.wexp, s.cap, s.omin, s.ospan, s.ogain) = prm
        s.med = Median(s.maxw, s.cap)
        s.rate = RateAvg(); s.R = 0.0
        s.L = [Biquad() for _ in range(4)]; s.H = [Biquad() for _ in range(4)]
        s.reset()
    def reset(s):
        s.prev = None; s.out = None
        for b in s.L + s.H: b.clear()
        s.El = s.Eh = 0.0; s.rho = 0.0; s.sp = 0.0; s.med.clear()
    def recompute(s, avg):
        r = max(avg, 1.0)
        def design(corner, hp, b):
            corner = min(max(corner, 0.1), 0.45 * r)
            w0 = TWO_PI * corner / r; c = math.cos(w0); al = math.sin(w0) / math.sqrt(2); a0 = 1 + al
            if hp: b.b0 = b.b2 = (1 + c) / 2 / a0; b.b1 = -(1 + c) / a0
            else: b.b0 = b.b2 = (1 - c) / 2 / a0; b.b1 = (1 - c) / a0
            b.a1 = -2 * c / a0; b.a2 = (1 - al) / a0
        for b in s.L: design(s.lo, False, b)
        for b in s.H: design(s.hi, True, b)
        s.R = r
    def step(s, p, dt):
        if math.isinf(1.0 / dt): return p
        if not s.rate.primed:
            s.recompute(s.rate.feed(dt))
        else:
            avg = s.rate.feed(dt)
            if abs(avg - s.R) > 0.1 * max(s.R, 1): s.recompute(avg)
        h = 1.0 / s.R
        if SHIPPED: dt = at_least(dt, 0.5 * h)
        v = (0.0, 0.0) if s.prev is None else ((p[0]-s.prev[0]) / dt, (p[1]-s.prev[1]) / dt)
        s.prev = p
        Lx = s.L[1].step(s.L[0].step(v[0])); Ly = s.L[3].step(s.L[2].step(v[1]))
        Hx = s.H[1].step(s.H[0].step(v[0])); Hy = s.H[3].step(s.H[2].step(v[1]))
        kE = 1 - math.exp(-dt / s.etau)
        s.El += kE * (Lx*Lx + Ly*Ly - s.El); s.Eh += kE * (Hx*Hx + Hy*Hy - s.Eh)
        ratio = (s.El + s.lfloor) / (s.El + s.Eh + s.lfloor + s.eps)
        tau = s.fall if ratio <= s.rho else s.rise
        s.rho += (1 - math.exp(-dt / tau)) * (ratio - s.rho)
        s.sp += dt / (1 / (TWO_PI * s.lo) + dt) * (math.sqrt(v[0]*v[0] + v[1]*v[1]) - s.sp)
        c = clamp(s.rho, 0, 1)
        w = max(0.0, s.minw + (s.maxw - s.minw) * (1 - c) ** s.wexp)
        n = count_for(w, h)
        if SHIPPED: n = min(n, 1 if s.med.fill == 0 else s.med.last + 1)  # grows by the newest sample at most
        m = s.med.push_n(p, n)
        if s.out is None: s.out = m
        else:
            corner = max(0.001, c * (s.ogain * s.sp + s.ospan) + s.omin)
            a = h / (1 / (TWO_PI * corner) + h)
            s.out = (s.out[0] + a * (m[0] - s.out[0]), s.out[1] + a * (m[1] - s.out[1]))
        return s.out

N = 34
class Bmflc:
    def __init__(s, cancel_low):
        s.c = dict(BM); s.c['cancel_low_hz'] = cancel_low
        s.f = [s.c['band_low_hz'] + i * s.c['band_step_hz'] for i in range(17)]
        s.reset()
    def reset(s):
        c = s.c
        s.phi = [0.0] * 17; s.r = [0.0] * N
        s.m = [1.0 if f >= c['cancel_low_hz'] - 1e-9 else 0.0 for f in s.f]
        s.w = [[0.0] * N, [0.0] * N]
        s.P = [[[c['initial_covariance'] if j == l else 0.0 for l in range(N)] for j in range(N)] for _ in range(2)]
        s.S = [[None, None], [None, None]]  # cascades slow x, slow y (s1,s2)
        s.T = [[None, None], [None, None]]
        s.pS = [0.0, 0.0]; s.pT = [0.0, 0.0]; s.pu = [0.0, 0.0]
        s.hold = 0.0; s.sg = 1.0; s.hg = 1.0; s.res = [0.0, 0.0]; s.cnt = 0; s.primed = False
    def upd(s, ax, d, lam, sym):
        P = s.P[ax]; r = s.r; w = s.w[ax]; c = s.c
        sv = [sum(P[j][l] * r[l] for l in range(N)) for j in range(N)]
        pred = sum(w[j] * r[j] for j in range(N)); q = sum(r[j] * sv[j] for j in range(N))
        k = [sv[j] / (lam + q) for j in range(N)]
        for j in range(N): w[j] += k[j] * (d - pred)
        for j in range(N):
            for l in range(N): P[j][l] = (P[j][l] - k[j] * sv[l]) / lam
        for j in range(N): P[j][j] += c['covariance_load']
        tr = sum(P[j][j] for j in range(N))
        if tr > c['covariance_trace_cap']:
            sc = c['covariance_trace_cap'] / tr
            for j in range(N):
                for l in range(N): P[j][l] *= sc
        if sym:
            for j in range(N):
                for l in range(j + 1, N):
                    mval = (P[j][l] + P[l][j]) / 2; P[j][l] = P[l][j] = mval
        for j in range(N):
            if abs(w[j]) < 1e-12: w[j] = 0.0
    def est(s, ax):
        w = s.w[ax]; masked = 0.0; full = 0.0
        for i in range(17):
            ci = w[2*i] * s.r[2*i] + w[2*i+1] * s.r[2*i+1]
            masked += s.m[i] * ci; full += ci
        return masked, full
    def step(s, raw, dt):
        c = s.c
        if not s.primed:
            s.primed = True
            for a in range(2):
                s.S[a] = [raw[a], raw[a]]; s.T[a] = [raw[a], raw[a]]
            s.pS = list(raw); s.pT = list(raw); s.pu = [0.0, 0.0]; s.res = list(raw)
            return tuple(raw)
        for i in range(17):
            ph = math.fmod(s.phi[i] + TWO_PI * s.f[i] * dt, TWO_PI)
            if ph < 0: ph += TWO_PI
            s.phi[i] = ph; s.r[2*i] = math.cos(ph); s.r[2*i+1] = math.sin(ph)
        al = dt / (1 / (TWO_PI * c['slow_cutoff_hz']) + dt)
        S = [0, 0]; d = [0, 0]; T = [0, 0]; u = [0, 0]; acc = [0, 0]; v = [0, 0]
        for a in range(2):
            s.S[a][0] += al * (raw[a] - s.S[a][0]); s.S[a][1] += al * (s.S[a][0] - s.S[a][1]); S[a] = s.S[a][1]
            d[a] = clamp(raw[a] - S[a], -c['residual_clamp_px'], c['residual_clamp_px'])
            v[a] = (S[a] - s.pS[a]) / dt
        speed = math.sqrt(v[0]**2 + v[1]**2)
        for a in range(2):
            s.T[a][0] += al * (S[a] - s.T[a][0]); s.T[a][1] += al * (s.T[a][0] - s.T[a][1]); T[a] = s.T[a][1]
            u[a] = (T[a] - s.pT[a]) / dt; acc[a] = (u[a] - s.pu[a]) / dt
        if max(abs(d[0]), abs(d[1])) > c['max_residual_px'] or math.sqrt(acc[0]**2 + acc[1]**2) > c['max_adapt_accel']:
            s.hold = c['hold_s']
        elif speed > c['max_adapt_speed']: pass
        elif s.hold > 1e-12 and speed > c['full_gain_speed']: pass
        else:
            lam = math.exp(-dt / c['forgetting_tau_s']); sym = s.cnt % 64 == 0
            s.upd(0, d[0], lam, sym); s.upd(1, d[1], lam, sym)
        ex = s.est(0); ey = s.est(1)
        s.res = [raw[0] - ex[1], raw[1] - ey[1]]
        if speed <= c['full_gain_speed']: st = 1.0
        elif speed >= c['zero_gain_speed']: st = 0.0
        else: st = 1 - (speed - c['full_gain_speed']) / (c['zero_gain_speed'] - c['full_gain_speed'])
        ht = 0.0 if s.hold > 1e-12 else 1.0
        def mv(g, t):
            rate = c['gain_fall_rate'] if t < g else c['gain_rise_rate']
            st_ = rate * dt
            if abs(t - g) <= st_: return t
            return g - st_ if t < g else g + st_
        s.sg = mv(s.sg, st); s.hg = mv(s.hg, ht)
        g = min(s.sg, s.hg)
        mr = c['max_residual_px']
        out = (raw[0] - g * clamp(ex[0], -mr, mr), raw[1] - g * clamp(ey[0], -mr, mr))
        s.pS = S; s.pT = T; s.pu = u
        s.hold = max(0.0, s.hold - dt); s.cnt += 1
        return out

def ramp(z, lo, hi):
    if lo >= hi: return 1.0 if z >= hi else 0.0
    t = clamp((z - lo) / (hi - lo), 0, 1); return t*t*(3-2*t)

class Lead:
    def __init__(s): s.reset()
    def reset(s):
        s.primed = False; s.pq = (0.0, 0.0); s.v = (0.0, 0.0); s.a = (0.0, 0.0); s.J = 0.0; s.G = 0.0; s.o = (0.0, 0.0)
    def step(s, out, q, dt, hold):
        c = LEAD
        alpha = lambda fc: dt / (1 / (TWO_PI * fc) + dt)
        if not s.primed:
            s.primed = True; s.pq = q; return out
        u = ((q[0]-s.pq[0]) / dt, (q[1]-s.pq[1]) / dt); s.pq = q
        av = alpha(c['velocity_cutoff_hz'])
        vn = (s.v[0] + av * (u[0]-s.v[0]), s.v[1] + av * (u[1]-s.v[1]))
        s.J += dt / (c['jitter_tau_s'] + dt) * ((u[0]-vn[0])**2 + (u[1]-vn[1])**2 - s.J)
        aa = alpha(c['accel_cutoff_hz'])
        s.a = (s.a[0] + aa * ((vn[0]-s.v[0]) / dt - s.a[0]), s.a[1] + aa * ((vn[1]-s.v[1]) / dt - s.a[1]))
        s.v = vn
        tgt = 0.0 if hold else 1.0; stp = c['gain_rate'] * dt
        if abs(tgt - s.G) <= stp: s.G = tgt
        else: s.G += stp if tgt > s.G else -stp
        ao = alpha(c['offset_cutoff_hz'])
        if hold:
            shown = (out[0] + s.o[0], out[1] + s.o[1])
            s.o = (s.o[0] * (1 - ao), s.o[1] * (1 - ao))
            return shown if SHIPPED else out
        sf = ramp(math.sqrt(s.v[0]**2 + s.v[1]**2), c['speed_low'], c['speed_high'])
        av_ = s.a[0]*s.v[0] + s.a[1]*s.v[1]
        if av_ >= 0: df = 1.0
        else:
            T = (s.v[0]**2 + s.v[1]**2) / (-av_); df = ramp(T, c['stop_time_low_s'], c['stop_time_high_s'])
        jf = ramp(math.sqrt(max(s.J, 0.0)), c['jitter_low'], c['jitter_high'])
        L = c['lead_time_s'] * s.G * sf * df * (1 - jf)
        mo = c['max_offset_px']
        tg = (clamp(s.v[0] * L, -mo, mo), clamp(s.v[1] * L, -mo, mo))
        s.o = (s.o[0] + ao * (tg[0] - s.o[0]), s.o[1] + ao * (tg[1] - s.o[1]))
        return (out[0] + s.o[0], out[1] + s.o[1])

class Engine:
    def __init__(s, idx):
        (s.filt, s.pin_r, s.freeze_ms, s.lead_on, s.bm_on, cancel) = preset(idx)
        k = s.filt[0]
        if k == 'oe': s.stab = OneEuro(*s.filt[1:])
        elif k == 'sm': s.stab = Steady(s.filt[1:])
        else: s.stab = Spectral(s.filt[1:])
        s.bm = Bmflc(cancel) if s.bm_on else None
        s.lead = Lead()
        s.reset()
    def reset(s):
        s.prev_out = None; s.speed = 0.0; s.fr_active = False; s.fr_el = 0.0; s.fr_pos = (0.0, 0.0)
        s.prec = False; s.held = False; s.pin = 'Idle'; s.anchor = (0.0, 0.0); s.pinpos = (0.0, 0.0)
        s.stab.reset(); s.lead.reset()
        if s.bm: s.bm.reset()
    def reset_at(s, x, y): s.reset(); s.pinpos = (x, y)
    def step(s, x, y, dt, flags):
        if not (isfinite(x) and isfinite(y) and isfinite(dt) and dt > 0 and dt <= 0.1): return (x, y)
        s.prec = bool(flags & 0x100)
        p = s.bm.step((x, y), dt) if s.bm else (x, y)
        out = s.stab.step(p, dt)
        steered = out  # the pin radius is measured without the lead
        if s.lead_on and s.filt[0] == 'oe':
            q = tuple(s.bm.res) if s.bm else out
            out = s.lead.step(out, q, dt, s.prec or bool(flags & 1))
        if s.prev_out is not None:
            sr = math.sqrt((out[0]-s.prev_out[0])**2 + (out[1]-s.prev_out[1])**2) / dt
            s.speed += dt / (dt + 0.03) * (sr - s.speed)
        s.prev_out = out
        held = bool(flags & 1); was = s.held
        if not held:
            if was: s.pin = 'Idle'; s.fr_active = False; s.fr_el = 0.0
            s.held = False; return out
        state = None
        if not was:
            s.pin = 'Pinned'; s.anchor = steered; s.pinpos = out
            if s.speed <= 600.0:
                s.fr_active = True; s.fr_el = 0.0; s.fr_pos = out; state = 'F'
            else:
                s.fr_active = False; state = 'P'
            s.held = True
        else:
            state = 'F' if s.fr_active else 'P'
        if state == 'F':
            lim = min(s.freeze_ms, 100.0) * 0.001
            s.fr_el += dt
            if s.fr_el <= lim: return s.fr_pos
            s.fr_active = False
        if s.pin == 'Pinned' and math.sqrt((steered[0]-s.anchor[0])**2 + (steered[1]-s.anchor[1])**2) <= s.pin_r: return s.pinpos
        if s.pin == 'Pinned': s.pin = 'Released'
        return out


M64 = (1 << 64) - 1
class SplitMix:
    def __init__(s, seed): s.state = seed & M64
    def next(s):
        s.state = (s.state + 0x9e3779b97f4a7c15) & M64
        z = s.state
        z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & M64
        z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & M64
        return z ^ (z >> 31)
    def unit(s): return float(s.next() >> 11) * 2.0 ** -53
    def uniform(s, lo, hi): return lo + (hi - lo) * s.unit()
    def below(s, n): return s.next() % n

def px(v): return float(math.floor(v + 0.5))

def trace():
    rng = SplitMix(2026)
    out = []
    x = 800.0; y = 450.0; phase = 0.0
    def tremor(dt, amp):
        nonlocal phase
        phase += 8.0 * dt
        frac = phase - float(math.floor(phase))
        return amp * (4.0 * abs(frac - 0.5) - 1.0)
    def add(dt, amp, flags):
        tr = tremor(dt, amp)
        out.append(('S', px(x + tr), px(y + 0.5 * tr), dt, flags))
    # hover with tremor at 125 Hz, intervals jittered by up to 8 %
    for i in range(400): add(0.008 * rng.uniform(0.92, 1.08), 4.0, 0)
    # a quick reach at 250 Hz
    for i in range(150):
        x += 3.0; y -= 1.0; add(0.004 * rng.uniform(0.95, 1.05), 0.0, 0)
    # creeping onto the target in tiny steps
    for i in range(200):
        x += 0.2; add(0.004, 0.0, 0)
    # resting at 1000 Hz with bursts of very short intervals
    for i in range(200):
        add(0.0001 if i % 37 == 0 else 0.001, 0.0, 0)
    # tremor at 20 Hz
    for i in range(100): add(0.05, 3.0, 0)
    # a click while hovering at 500 Hz: freeze, pin, drift off the pin, release
    for i in range(400):
        if 50 <= i < 250: x += 0.1
        add(0.002, 2.0, 1 if 50 <= i < 250 else 0)
    # a fast sweep at 1000 Hz with a press on the way
    for i in range(300):
        x -= 2.0; add(0.001, 0.0, 1 if 150 <= i < 200 else 0)
    # precision hold with some rejected samples among the moves
    for i in range(300):
        x += 1.0 if (i // 50) % 2 == 0 else -1.0
        if i % 61 == 30:
            out.append(('S', float('nan'), y, 0.008, 0))
            out.append(('S', x, y, 0.0, 0))
        add(0.008, 2.5, 0x100 if 100 <= i < 200 else 0)
    out.append(('R',))
    for i in range(150): add(0.008, 3.0, 0)
    out.append(('A', x + 0.5, y - 0.5))
    # the rate rises from 125 to 160 Hz while hovering with a press
    for i in range(400): add(0.00625, 3.5, 1 if 300 <= i < 330 else 0)
    # hovering at 1000 Hz with tremor and a press
    for i in range(600): add(0.001, 3.0, 1 if 400 <= i < 450 else 0)
    # a reach with rough timing: moves delivered together, 3 and 11 ms
    # alternating, a few long intervals, then a press on the target
    for i in range(300):
        if i < 200: x += 2.0
        dt = 0.0001 if i % 9 == 4 else (0.06 if i % 23 == 0 else (0.003 if i % 2 == 0 else 0.011))
        add(dt, 1.5, 1 if 250 <= i < 280 else 0)
    return out

def totals(shipped):
    global SHIPPED
    SHIPPED = shipped
    names = ['reference', 'heavy', 'conservative', 'steady_smoother', 'spectral_steady', 'steady_gentle', 'steady_strong']
    print('  const Totals %s[] = {' % ('shipped' if shipped else 'written'))
    for p in range(7):
        e = Engine(p)
        sx = sy = sq = 0.0
        for s in trace():
            if s[0] == 'R': e.reset(); continue
            if s[0] == 'A': e.reset_at(s[1], s[2]); continue
            _, X, Y, dt, fl = s
            o = e.step(X, Y, dt, fl)
            if not (math.isfinite(X) and math.isfinite(Y)): continue
            dx = o[0] - X; dy = o[1] - Y
            sx += dx; sy += dy; sq += dx * dx + dy * dy
        print('      {%d, %r, %r, %r},  // %s' % (p, sx, sy, sq, names[p]))
    print('  };')

if __name__ == '__main__':
    totals(False)
    totals(True)
