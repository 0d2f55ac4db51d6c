// The layer over the 15 exports: the session, waiting for modules, typed settings, the
// acquisition stopped on Dispose, the blocking read, and the exception of each failure.
using System;
using System.Linq;
using NUnit.Framework;

namespace Quelbrin.Tests
{
    [TestFixture]
    public class LayerTests
    {
        private Session session;

        [SetUp]
        public void BareBus()
        {
            Sim.qsim_reset();
        }

        [TearDown]
        public void Close()
        {
            if (session != null) session.Dispose();
            session = null;
            Sim.qsim_reset();
            Assert.AreEqual(0, Sim.qsim_live_threads(), "a worker was never waited for");
        }

        private Module OpenWith(string modules, int id)
        {
            session = Session.Open();
            Sim.Plug(modules);
            return session.WaitForModule(id, TimeSpan.FromSeconds(5));
        }

        private static T Throws<T>(TestDelegate call) where T : Exception
        {
            try
            {
                call();
            }
            catch (T e)
            {
                return e;
            }
            catch (Exception e)
            {
                Assert.Fail("expected {0}, got {1}: {2}", typeof(T).Name, e.GetType().Name, e.Message);
            }
            Assert.Fail("expected {0}, nothing was thrown", typeof(T).Name);
            return null;
        }

        [Test]
        public void OneSessionAtATimeAndNothingThroughAClosedOne()
        {
            Module m = OpenWith("id=2", 2);
            Throws<InvalidOperationException>(() => Session.Open());
            session.Dispose();
            session.Dispose();
            Assert.IsFalse(session.IsOpen);
            Throws<ObjectDisposedException>(() => m.ReadDigital());
            Throws<ObjectDisposedException>(() => session.PresentModules());

            // A new session finds the module again as the kit reports it.
            session = Session.Open();
            Assert.AreEqual(2, session.WaitForModule(2, TimeSpan.FromSeconds(5)).Id);
        }

        [Test]
        public void AFailedLoadRaisesLoadExceptionWithTheStatus()
        {
            Sim.qsim_fail_init(0x20000001u);
            LoadException e = Throws<LoadException>(() => Session.Open());
            Assert.AreEqual(0x20000001u, e.Status);
            StringAssert.Contains("0x20000001", e.Message);
            StringAssert.Contains("not enough memory", new LoadException(Results.StatusNoMemory).Message);
            session = Session.Open();
        }

        [Test]
        public void WaitingForModules()
        {
            session = Session.Open();
            ResultException none = Throws<ResultException>(() => session.WaitForModule(3, TimeSpan.FromMilliseconds(50)));
            Assert.AreEqual(ResultCode.NoDevice, none.Code);
            Assert.AreEqual(3, none.Id);
            Assert.AreEqual(ResultCode.Param, Throws<ResultException>(
                () => session.WaitForModule(16, TimeSpan.FromSeconds(1))).Code);
            Assert.AreEqual(ResultCode.NoDevice, Throws<ResultException>(
                () => session.WaitForAnyModule(TimeSpan.FromMilliseconds(50))).Code);

            Sim.Plug("id=7;id=3");
            Assert.AreEqual(3, session.WaitForAnyModule(TimeSpan.FromSeconds(5)).Id);
            CollectionAssert.AreEqual(new[] { 3, 7 }, session.PresentModules());
            Assert.IsTrue(session.GetModule(7).IsPresent);
            Assert.IsFalse(session.GetModule(8).IsPresent);
            Throws<ArgumentOutOfRangeException>(() => session.GetModule(40000));
        }

        [Test]
        public void TypedSettingsReachTheModule()
        {
            Module m = OpenWith("id=4,rate=manual,loopback=1", 4);
            int handle = Sim.Modules().Single();
            m.SelectClock(new ClockSelection(5, 24, 8));
            m.SetThreshold(40000, 3277);
            m.SetInputTypes(new InputTypes(1, 0));
            m.WriteDigital(0xC3);
            QsimModuleState s = Sim.State(handle);
            CollectionAssert.AreEqual(new byte[] { 0x20, 24, 8 }, new[] { s.ClockCode, s.ClockValue, s.ClockParam });
            CollectionAssert.AreEqual(new[] { 40000, 3277 }, new[] { s.Level, s.Band });
            Assert.AreEqual(new InputTypes(1, 0), m.GetInputTypes());
            Assert.AreEqual(0xC3, m.ReadDigital());
            m.Trigger();

            using (Acquisition a = m.Start(new AcquisitionSettings
            {
                Count = 5000,
                CountSelect = CountSelect.Count1,
                Option = StartOption.TriggerOrThreshold,
                Channels = ChannelMode.Channel0Only,
            }))
            {
                s = Sim.State(handle);
                Assert.AreEqual(new object[] { 5000u, 0u, (byte)3, (byte)1 },
                                new object[] { s.Count1, s.Count2, s.Option, s.CountSel });
                Assert.AreEqual(AcquisitionState.Waiting, a.Status.State);
            }
        }

        // Each failure the library reports raises ResultException with its code, the export
        // and the code's text.
        [Test]
        public void ResultCodesBecomeResultExceptions()
        {
            Module m = OpenWith("id=0,rate=manual,ch0=counter", 0);
            int handle = Sim.Modules().Single();
            var cases = new[]
            {
                Tuple.Create<ResultCode, string, TestDelegate>(ResultCode.Param, "Quelbrin_ThLevel_Set",
                    () => m.SetThreshold(0, 0)),
                Tuple.Create<ResultCode, string, TestDelegate>(ResultCode.Param, "Quelbrin_Clock_Select",
                    () => m.SelectClock(new ClockSelection(6, 0, 0))),
                Tuple.Create<ResultCode, string, TestDelegate>(ResultCode.Param, "Quelbrin_InputType",
                    () => m.SetInputTypes(new InputTypes(2, 0))),
                Tuple.Create<ResultCode, string, TestDelegate>(ResultCode.Param, "Quelbrin_Adc_Start",
                    () => m.Start(new AcquisitionSettings { Count = 0, CountSelect = CountSelect.Count1 })),
                Tuple.Create<ResultCode, string, TestDelegate>(ResultCode.Param, "Quelbrin_Adc_Start",
                    () => m.Start(new AcquisitionSettings { Option = (StartOption)4 })),
                Tuple.Create<ResultCode, string, TestDelegate>(ResultCode.Id, "Quelbrin_Dio_Read",
                    () => session.GetModule(16).ReadDigital()),
                Tuple.Create<ResultCode, string, TestDelegate>(ResultCode.NoDevice, "Quelbrin_Trigger",
                    () => session.GetModule(9).Trigger()),
                Tuple.Create<ResultCode, string, TestDelegate>(ResultCode.Transfer, "Quelbrin_Dio_Read",
                    () =>
                    {
                        Sim.qsim_fault(handle, Sim.DirRead, Sim.CmdDioRead, Sim.FaultError, 0, 0);
                        m.ReadDigital();
                    }),
            };
            foreach (var c in cases)
            {
                ResultException e = Throws<ResultException>(c.Item3);
                Assert.AreEqual(c.Item1, e.Code, c.Item2);
                Assert.AreEqual(c.Item2, e.Function);
                Assert.AreEqual(Results.Text(c.Item1), e.ResultText);
                StringAssert.Contains(Results.Text(c.Item1), e.Message);
                StringAssert.Contains(c.Item2, e.Message);
            }
            Assert.AreEqual(0, Sim.State(handle).StatusByte & 1, "no refused start reached the module");

            Assert.AreEqual(0, Sim.qsim_unplug(handle));
            Assert.AreEqual(0, Sim.qsim_wait_idle(5000));
            Assert.AreEqual(ResultCode.NoDevice, Throws<ResultException>(() => m.ReadDigital()).Code);
        }

        [Test]
        public void AStartWithoutWorkerRaisesThreadAndStopsTheModuleAgain()
        {
            Module m = OpenWith("id=0,rate=manual,ch0=counter", 0);
            int handle = Sim.Modules().Single();
            Sim.qsim_fail_thread_start(1);
            ResultException e = Throws<ResultException>(() => m.Start());
            Assert.AreEqual(ResultCode.Thread, e.Code);
            Assert.AreEqual(0, Sim.State(handle).StatusByte & 1, "the module was told to stop");
        }

        [Test]
        public void AHundredThousandCounterSamplesInOneBlockingRead()
        {
            Module m = OpenWith("id=1,rate=100000,ch0=sine:50:1000,ch1=counter", 1);
            int handle = Sim.Modules().Single();
            int[] samples;
            using (Acquisition a = m.Start())
            {
                samples = a.Read(1, 100000, TimeSpan.FromSeconds(20));
                Assert.AreEqual(AcquisitionState.Acquiring, a.Status.State);
            }
            Assert.AreEqual(100000, samples.Length);
            for (int i = 0; i < samples.Length; ++i)
            {
                if (samples[i] != i % 65536) Assert.Fail("sample {0} is {1}", i, samples[i]);
            }
            Assert.AreEqual(0, Sim.State(handle).StatusByte & 1, "Dispose told the module to stop");
            Assert.AreEqual(0, Sim.qsim_live_threads(), "Dispose waited for the worker");
        }

        [Test]
        public void ATimedOutReadKeepsWhatArrived()
        {
            Module m = OpenWith("id=0,rate=manual,ch0=counter", 0);
            int handle = Sim.Modules().Single();
            using (Acquisition a = m.Start())
            {
                Assert.AreEqual(0, Sim.qsim_advance(handle, 10));
                Sim.WaitFor(() => m.GetWaiting().Samples0 == 10, "10 samples are waiting");
                ReadTimeoutException e = Throws<ReadTimeoutException>(
                    () => a.Read(0, 100, TimeSpan.FromMilliseconds(100)));
                Assert.AreEqual(10, e.Received);
                CollectionAssert.AreEqual(Enumerable.Range(0, 10).ToArray(), e.Samples);

                // A read into the middle of a buffer leaves the rest of it alone.
                Assert.AreEqual(0, Sim.qsim_advance(handle, 20));
                Sim.WaitFor(() => m.GetWaiting().Samples1 == 30, "30 samples are waiting on channel 1");
                var buffer = Enumerable.Repeat(-1, 40).ToArray();
                a.Read(1, buffer, 5, 30, TimeSpan.FromSeconds(1));
                CollectionAssert.AreEqual(Enumerable.Repeat(-1, 5).Concat(Enumerable.Range(0, 30))
                                          .Concat(Enumerable.Repeat(-1, 5)).ToArray(), buffer);
                Assert.AreEqual(0, a.ReadAvailable(1, buffer, 0, 40));
                Throws<ArgumentOutOfRangeException>(() => a.ReadAvailable(2, buffer, 0, 1));
                Throws<ArgumentOutOfRangeException>(() => a.ReadAvailable(0, buffer, 35, 10));
            }
        }

        [Test]
        public void ALossRaisesSamplesLostUnlessTolerated()
        {
            Module m = OpenWith("id=0,rate=manual,ch0=counter", 0);
            int handle = Sim.Modules().Single();
            using (Acquisition a = m.Start())
            {
                Assert.AreEqual(0, Sim.qsim_advance(handle, 10));
                Sim.WaitFor(() => m.GetWaiting().Samples1 == 10, "10 samples are waiting");
                Assert.AreEqual(0, Sim.qsim_force_status(handle, 0x0B)); // acquiring, channel 0 lost
                SamplesLostException e = Throws<SamplesLostException>(() => a.Read(0, 10, TimeSpan.FromSeconds(1)));
                Assert.AreEqual(0, e.Channel);
                Assert.AreEqual(10, e.Received);
                CollectionAssert.AreEqual(Enumerable.Range(0, 10).ToArray(), e.Samples);
                CollectionAssert.AreEqual(Enumerable.Range(0, 10).ToArray(),
                                          a.Read(1, 10, TimeSpan.FromSeconds(1)));
                Assert.AreEqual(0, Sim.qsim_advance(handle, 5));
                Sim.WaitFor(() => m.GetWaiting().Samples0 == 5, "5 more samples are waiting");
                CollectionAssert.AreEqual(Enumerable.Range(10, 5).ToArray(),
                                          a.Read(0, 5, TimeSpan.FromSeconds(1), tolerateLoss: true));
            }
        }

        [Test]
        public void StoppingKeepsTheSamplesAndALaterStartSupersedes()
        {
            Module m = OpenWith("id=0,rate=manual,ch0=counter", 0);
            int handle = Sim.Modules().Single();
            Acquisition first = m.Start();
            Acquisition second = m.Start();
            Assert.IsTrue(first.IsStopped);
            first.Dispose();
            Assert.AreEqual(1, Sim.State(handle).StatusByte & 1, "the earlier object did not stop the later start");

            Assert.AreEqual(0, Sim.qsim_advance(handle, 8));
            Sim.WaitFor(() => m.GetWaiting().Samples0 == 8, "8 samples are waiting");
            second.Stop();
            Assert.AreEqual(0, Sim.State(handle).StatusByte & 1);
            CollectionAssert.AreEqual(Enumerable.Range(0, 8).ToArray(), second.Read(0, 8, TimeSpan.Zero));
            second.Dispose();
            Throws<ObjectDisposedException>(() => second.Read(0, 1, TimeSpan.Zero));
        }

        [Test]
        public void ClosingTheSessionStopsItsAcquisitions()
        {
            Module m = OpenWith("id=0,rate=manual,ch0=counter", 0);
            int handle = Sim.Modules().Single();
            Acquisition a = m.Start();
            session.Dispose();
            Assert.AreEqual(0, Sim.State(handle).StatusByte & 1, "the module was told to stop");
            Assert.IsTrue(a.IsStopped);
            a.Dispose();
        }
    }
}
